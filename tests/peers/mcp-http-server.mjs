// A small MCP server over Streamable HTTP, built with the SDK's own server transport, on a free
// loopback port. Stateless, like Norl's agent server: every POST gets a fresh server and transport.
// It checks a bearer token the way Norl does (401, plain text, WWW-Authenticate).
import http from "node:http";
import { McpServer, StreamableHTTPServerTransport, z } from "./mcp-sdk.mjs";

function makeServer() {
  const server = new McpServer(
    { name: "norl-test-peer", version: "1.0.0" },
    { capabilities: { logging: {} } },
  );
  server.registerTool(
    "echo",
    { description: "Answers with the text it was given", inputSchema: { text: z.string() } },
    async ({ text }, extra) => {
      // A notification tied to the call travels on the call's own answer stream.
      await extra.sendNotification({
        method: "notifications/message",
        params: { level: "info", data: `echoing ${text.length} characters` },
      });
      return { content: [{ type: "text", text }] };
    },
  );
  return server;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    req.on("error", reject);
  });
}

// Starts the server; `json` picks plain JSON answers over event-stream answers.
export async function startMcpHttpServer({ token, json }) {
  const seen = [];
  const httpServer = http.createServer(async (req, res) => {
    seen.push({ method: req.method, url: req.url, authorization: req.headers.authorization });
    if (req.headers.authorization !== `Bearer ${token}`) {
      res.writeHead(401, { "Content-Type": "text/plain", "WWW-Authenticate": 'Bearer realm="test"' });
      res.end("A valid bearer token is required");
      return;
    }
    if (req.method !== "POST" || (req.url !== "/mcp" && req.url !== "/mcp/")) {
      res.writeHead(req.method !== "POST" ? 405 : 404).end();
      return;
    }
    let body;
    try {
      body = JSON.parse(await readBody(req));
    } catch {
      res.writeHead(400, { "Content-Type": "text/plain" }).end("Parse error");
      return;
    }
    const server = makeServer();
    const transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: undefined,
      enableJsonResponse: json,
    });
    res.on("close", () => {
      transport.close();
      server.close();
    });
    await server.connect(transport);
    await transport.handleRequest(req, res, body);
  });
  await new Promise((resolve) => httpServer.listen(0, "127.0.0.1", resolve));
  const { port } = httpServer.address();
  return {
    url: `http://127.0.0.1:${port}/mcp`,
    seen,
    async close() {
      httpServer.closeAllConnections();
      await new Promise((resolve) => httpServer.close(resolve));
    },
  };
}
