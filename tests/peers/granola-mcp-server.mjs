// A stand-in for the Granola MCP server, built with the official SDK's server transport: sessions
// with ids, answers as event streams (a log notification travels before each tool result), a
// bearer token check, and scripted meeting text. Prints "PORT <n>" once listening; exits on a
// POST to /quit or after two minutes.
//   node granola-mcp-server.mjs TOKEN
import http from "node:http";
import { randomUUID } from "node:crypto";
import { McpServer, StreamableHTTPServerTransport, z } from "./mcp-sdk.mjs";

const token = process.argv[2];

const meeting = (id, title, at, people, summary) =>
  `<meeting id="${id}" title="${title}" meeting_at="${at}" ends_at="${at}" created_at="${at}" ` +
  `url="https://notes.granola.ai/d/${id}" organizer="Lead &lt;lead@acme.com&gt;">` +
  `<known_participants>${people.join(", ")}</known_participants>` +
  (summary ? `<summary>${summary}</summary>` : "") +
  `</meeting>`;

function makeServer() {
  const server = new McpServer({ name: "granola-stand-in", version: "1.0.0" }, { capabilities: { logging: {} } });
  server.registerTool(
    "search_meetings",
    {
      inputSchema: {
        from_date: z.string(),
        limit: z.number(),
        max_participants: z.number(),
        cursor: z.string().optional(),
      },
    },
    async ({ cursor }, extra) => {
      await extra.sendNotification({ method: "notifications/message", params: { level: "info", data: "searching" } });
      const text = cursor
        ? meeting("m2", "Planning", "2024-04-29T10:00:00Z", ["Ann@Acme.com"]) + `<pagination has_more="false"/>`
        : `<connected_user_email>me@example.com</connected_user_email>` +
          meeting("m1", "Design &amp; build", "2024-04-30T10:00:00Z", ["ann@acme.com", "me@example.com"]) +
          meeting("evt_9", "Calendar only", "2024-04-30T11:00:00Z", []) +
          `<pagination has_more="true" next_cursor="p2"/>`;
      return { content: [{ type: "text", text }] };
    },
  );
  server.registerTool(
    "get_meetings",
    { inputSchema: { meeting_ids: z.array(z.string()), attachments: z.string() } },
    async ({ meeting_ids }) => {
      const texts = {
        m1: meeting("m1", "Design &amp; build", "2024-04-30T10:00:00Z", ["ann@acme.com"], "Ship it &amp; celebrate"),
        m2: meeting("m2", "Planning", "2024-04-29T10:00:00Z", ["ann@acme.com"], "Q3 plan"),
      };
      return { content: meeting_ids.map((id) => ({ type: "text", text: texts[id] ?? "" })) };
    },
  );
  server.registerTool("generate_summary", { inputSchema: {} }, async () => ({
    isError: true,
    content: [{ type: "text", text: "Could not generate a summary" }],
  }));
  server.registerTool("busy", { inputSchema: {} }, async () => ({
    isError: true,
    content: [{ type: "text", text: "Rate limit exceeded, try later" }],
  }));
  return server;
}

const transports = new Map();

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    req.on("error", reject);
  });
}

const httpServer = http.createServer(async (req, res) => {
  if (req.url === "/quit") {
    res.writeHead(200).end();
    process.exit(0);
  }
  if (req.headers.authorization !== `Bearer ${token}`) {
    res.writeHead(401, { "WWW-Authenticate": "Bearer" }).end();
    return;
  }
  const body = JSON.parse(await readBody(req));
  const id = req.headers["mcp-session-id"];
  let transport = id ? transports.get(id) : undefined;
  if (!transport) {
    if (id || body.method !== "initialize") {
      res.writeHead(404).end();
      return;
    }
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      onsessioninitialized: (sid) => transports.set(sid, transport),
    });
    await makeServer().connect(transport);
  }
  await transport.handleRequest(req, res, body);
});

httpServer.listen(0, "127.0.0.1", () => {
  process.stdout.write(`PORT ${httpServer.address().port}\n`);
});
setTimeout(() => process.exit(0), 120000).unref();
