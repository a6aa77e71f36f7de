// Calls agent tools through the official MCP client over Streamable HTTP, one call each, in order,
// and prints what came back as one JSON line. Usage: node mcp-tools-client.mjs URL TOKEN CALLS_JSON_FILE
// where the file holds [{"name": ..., "arguments": {...}}, ...].
import { readFileSync } from "node:fs";
import { Client, StreamableHTTPClientTransport } from "./mcp-sdk.mjs";

const [url, token, file] = process.argv.slice(2);
const calls = JSON.parse(readFileSync(file, "utf8"));
const client = new Client({ name: "norl-tools-test", version: "1.0.0" });
await client.connect(
  new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  }),
);
const listed = (await client.listTools()).tools.map((t) => t.name);
const results = [];
for (const call of calls) {
  const r = await client.callTool({ name: call.name, arguments: call.arguments });
  results.push({ name: call.name, isError: r.isError === true, text: r.content?.[0]?.text ?? "" });
}
await client.close();
console.log(JSON.stringify({ listed, results }));
process.exit(0);
