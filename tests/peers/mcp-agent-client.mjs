// Drives Norl's agent server with the official MCP client over Streamable HTTP and prints what it
// saw as one JSON line. Usage: node mcp-agent-client.mjs URL TOKEN BAD_TOKEN
import { Client, StreamableHTTPClientTransport } from "./mcp-sdk.mjs";

const [url, token, badToken] = process.argv.slice(2);

function transport(bearer) {
  return new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${bearer}` } },
  });
}

const out = {};
const client = new Client({ name: "norl-test", version: "1.0.0" });
await client.connect(transport(token));
out.serverVersion = client.getServerVersion();
out.instructions = client.getInstructions();
const tools = await client.listTools();
out.tools = tools.tools.map((t) => t.name);
out.firstTool = tools.tools[0];
out.read = await client.callTool({ name: "get_today", arguments: { hello: "world" } });
out.refused = await client.callTool({ name: "update_conversations", arguments: { ids: ["c1"] } });
await client.close();

const stranger = new Client({ name: "norl-test", version: "1.0.0" });
try {
  await stranger.connect(transport(badToken));
  out.badToken = "connected";
} catch (e) {
  out.badToken = String(e.message ?? e);
}
console.log(JSON.stringify(out));
process.exit(0);
