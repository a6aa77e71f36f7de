// The official MCP SDK's stdio client, through the relay, against Norl's agent server started by the
// calling test. Prints one JSON line with what it saw while the server runs, waits for a line on
// standard input (the test has stopped the server), and prints one more JSON line.
// Usage: node relay-agent-client.mjs RELAY URL TOKEN BAD_TOKEN
import { createInterface } from "node:readline";
import { Client, StdioClientTransport } from "../../peers/mcp-sdk.mjs";

const [relay, url, token, badToken] = process.argv.slice(2);

function throughRelay(bearer) {
  const transport = new StdioClientTransport({
    command: relay,
    env: { NORL_URL: url, NORL_TOKEN: bearer },
    stderr: "pipe",
  });
  const stderr = [];
  transport.stderr.on("data", (chunk) => stderr.push(chunk.toString("utf8")));
  const client = new Client({ name: "norl-relay-test", version: "1.0.0" });
  return { transport, client, stderr: () => stderr.join("") };
}

const settle = (ms = 200) => new Promise((resolve) => setTimeout(resolve, ms));
const errorOf = (e) => ({ code: e.code, message: String(e.message ?? e) });

const up = {};
const agent = throughRelay(token);
await agent.client.connect(agent.transport);
up.serverVersion = agent.client.getServerVersion();
up.tools = (await agent.client.listTools()).tools.map((t) => t.name);
up.read = await agent.client.callTool({ name: "get_today", arguments: { via: "relay" } });
up.refused = await agent.client.callTool({ name: "update_conversations", arguments: { ids: ["c1"] } });
// A text cut inside an emoji: JSON.stringify writes the lone surrogate as the escape \ud83d.
up.surrogate = await agent.client
  .callTool({ name: "get_today", arguments: { via: "Budget \ud83d" } }, undefined, { timeout: 10000 })
  .catch(errorOf);
// An id with a fraction, which the SDK itself never sends. Its schema has no room for the answer
// (an error with a null id), so the answer is read as the relay wrote it.
const written = [];
agent.transport._process.stdout.on("data", (chunk) => written.push(chunk.toString("utf8")));
await agent.transport.send({ jsonrpc: "2.0", id: 1.5, method: "ping" });
for (let i = 0; i < 500 && !written.join("").includes("\n"); i++) await settle(10);
up.fractionalId = written.join("").split("\n")[0];

const stranger = throughRelay(badToken);
try {
  await stranger.client.connect(stranger.transport);
  up.badToken = "connected";
} catch (e) {
  up.badToken = errorOf(e);
}
await settle();
up.badTokenStderr = stranger.stderr();
await stranger.client.close();
console.log(JSON.stringify(up));

// The test stops the server, then says so.
const lines = createInterface({ input: process.stdin });
await new Promise((resolve) => lines.once("line", resolve));
lines.close();

const gone = {};
try {
  await agent.client.listTools();
  gone.error = "answered";
} catch (e) {
  gone.error = errorOf(e);
}
await settle();
gone.stderr = agent.stderr();
await agent.client.close();
console.log(JSON.stringify(gone));
process.exit(0);
