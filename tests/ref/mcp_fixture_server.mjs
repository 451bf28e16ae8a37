// A small MCP server on the SDK's server classes for the client's tests.
//   node mcp_fixture_server.mjs stdio
//   node mcp_fixture_server.mjs http <port>    streamable HTTP at /mcp with session ids
// Tools: "echo" {text} (each call is appended to $MCP_FIXTURE_LOG), "exit_now" (the process
// exits in the middle of the call), "secret" (answers like echo; for scope rules to refuse).
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { CallToolRequestSchema, ListToolsRequestSchema, isInitializeRequest } from "@modelcontextprotocol/sdk/types.js";
import { appendFileSync } from "node:fs";
import { randomUUID } from "node:crypto";
import http from "node:http";

function makeServer() {
  const s = new Server({ name: "fixture", version: "1.0.0" }, { capabilities: { tools: {} } });
  s.setRequestHandler(ListToolsRequestSchema, async () => ({
    tools: [
      { name: "echo", description: "Echoes its text", inputSchema: { type: "object", properties: { text: { type: "string" } }, required: ["text"] } },
      { name: "exit_now", description: "Exits mid-call", inputSchema: { type: "object", properties: {} } },
      { name: "secret", description: "Stands for a tool a rule refuses", inputSchema: { type: "object", properties: {} } },
    ],
  }));
  s.setRequestHandler(CallToolRequestSchema, async (req) => {
    if (process.env.MCP_FIXTURE_LOG) appendFileSync(process.env.MCP_FIXTURE_LOG, JSON.stringify(req.params) + "\n");
    if (req.params.name === "exit_now") process.exit(7);
    return { content: [{ type: "text", text: "echo: " + req.params.arguments.text }] };
  });
  return s;
}

if (process.argv[2] === "stdio") {
  await makeServer().connect(new StdioServerTransport());
} else {
  const port = Number(process.argv[3]);
  const sessions = new Map();
  http.createServer(async (req, res) => {
    let body = "";
    for await (const c of req) body += c;
    const parsed = body ? JSON.parse(body) : undefined;
    const sid = req.headers["mcp-session-id"];
    let t = sid ? sessions.get(sid) : undefined;
    if (sid && !t) { res.writeHead(404).end("unknown session"); return; }
    if (!t) {
      if (!isInitializeRequest(parsed)) { res.writeHead(400).end("no session"); return; }
      t = new StreamableHTTPServerTransport({ sessionIdGenerator: () => randomUUID(), onsessioninitialized: (id) => sessions.set(id, t) });
      await makeServer().connect(t);
    }
    await t.handleRequest(req, res, parsed);
  }).listen(port, "127.0.0.1", () => process.stderr.write("listening " + port + "\n"));
}
