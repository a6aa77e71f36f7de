// The relay between the official MCP SDK's stdio client and a Streamable HTTP MCP server.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  Client,
  LoggingMessageNotificationSchema,
  StdioClientTransport,
} from "../../peers/mcp-sdk.mjs";
import { startMcpHttpServer } from "../../peers/mcp-http-server.mjs";

const relayProgram = process.env.NORL_RELAY_PROGRAM;
assert.ok(relayProgram, "NORL_RELAY_PROGRAM names the built relay");
const token = "norl_cc_e2e-token";

// Standard error is its own pipe: its lines may arrive after the answer on standard output.
async function eventually(read, pattern) {
  for (let i = 0; i < 100 && !pattern.test(read()); i++) {
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  assert.match(read(), pattern);
}

async function connectThroughRelay(url, relayToken) {
  const transport = new StdioClientTransport({
    command: relayProgram,
    env: { NORL_URL: url, NORL_TOKEN: relayToken },
    stderr: "pipe",
  });
  const stderr = [];
  transport.stderr.on("data", (chunk) => stderr.push(chunk.toString("utf8")));
  const client = new Client({ name: "norl-relay-e2e", version: "1.0.0" });
  const logs = [];
  client.setNotificationHandler(LoggingMessageNotificationSchema, (n) => logs.push(n.params.data));
  return { transport, client, logs, stderr: () => stderr.join("") };
}

for (const json of [true, false]) {
  test(`initialize, tools, a call and the server gone (${json ? "JSON" : "event-stream"} answers)`, async () => {
    const server = await startMcpHttpServer({ token, json });
    const { transport, client, logs, stderr } = await connectThroughRelay(server.url, token);
    try {
      await client.connect(transport);
      assert.equal(client.getServerVersion()?.name, "norl-test-peer");
      assert.ok(client.getServerCapabilities()?.tools);

      const { tools } = await client.listTools();
      assert.deepEqual(tools.map((t) => t.name), ["echo"]);

      const text = "Grüße\nfrom the relay \u2028 with a line separator";
      const result = await client.callTool({ name: "echo", arguments: { text } });
      assert.deepEqual(result.content, [{ type: "text", text }]);
      // An event-stream answer carries the call's notification ahead of its result.
      if (!json) assert.deepEqual(logs, [`echoing ${text.length} characters`]);

      const tokens = new Set(server.seen.map((r) => r.authorization));
      assert.deepEqual([...tokens], [`Bearer ${token}`]);

      await server.close();
      await assert.rejects(client.listTools(), (error) => {
        assert.equal(error.code, -32000);
        assert.match(error.message, new RegExp(
          `Norl is not reachable at ${server.url.replace(/[.]/g, "\\.")}\\. ` +
          "Is the app running with the agent server on\\?"));
        return true;
      });
      await eventually(stderr, /^norl-mcp-relay: request failed: /m);
    } finally {
      await client.close();
      await server.close();
    }
  });
}

test("a refused token reaches the client as an error answer", async () => {
  const server = await startMcpHttpServer({ token, json: true });
  const { transport, client, stderr } = await connectThroughRelay(server.url, "norl_cc_wrong");
  try {
    await assert.rejects(client.connect(transport), (error) => {
      assert.equal(error.code, -32000);
      assert.match(error.message, /Norl refused the token\. Create a new one in Norl's Settings\./);
      return true;
    });
    await eventually(stderr, /^norl-mcp-relay: Norl refused the token \(401\)$/m);
  } finally {
    await client.close();
    await server.close();
  }
});
