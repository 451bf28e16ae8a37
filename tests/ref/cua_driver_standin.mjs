#!/usr/bin/env node
// A stand-in for the cua-driver program, for the tests of the cua-driver backend. It never
// touches a desktop: it answers from fixtures and writes down what it was asked.
//   cua_driver_standin.mjs mcp                 an MCP server on standard input and output
//   cua_driver_standin.mjs call <tool> <json>  one call: a log line, then one JSON value
// Environment:
//   CUA_STANDIN_LOG      file that gets one JSON line per start, listing and call
//   CUA_STANDIN_NO_TOKENS=1   no tool schema mentions element tokens
//   CUA_STANDIN_LINGER=1      the server stays when its input ends (only a signal ends it)
//   CUA_STANDIN_CTL      directory read at every call:
//     windows            JSON list that list_windows returns as "windows" (a default otherwise)
//     <mode>.<switch>    mode "mcp" or "cli"; switch "fail" (a protocol error), "die" (exit in
//                        the middle of the call), "stall" (never answer), "nojson" (the command
//                        line prints its log line only), "error" (a result flagged "isError"),
//                        "noimage" (no image in the result). The file holds a tool name or "*",
//                        optionally followed by "once" to remove the file when it fires.
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { CallToolRequestSchema, ErrorCode, ListToolsRequestSchema, McpError } from "@modelcontextprotocol/sdk/types.js";
import { appendFileSync, existsSync, readFileSync, rmSync } from "node:fs";
import path from "node:path";

// A 1x1 PNG and the first and last marker of a JPEG stream.
const PNG_B64 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
const JPEG_B64 = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0xff, 0xd9]).toString("base64");

const DEFAULT_WINDOWS = [
  { window_id: 30, pid: 300, app_name: "LogPad", title: "notes", z_index: 2, off_screen: false },
  { window_id: 10, pid: 100, app_name: "Calculator", title: "calc", z_index: 1, off_screen: false },
];
const ELEMENTS = [
  { index: 1, role: "button", label: "OK", element_token: "tok-1" },
  { index: 2, role: "field", label: "Name", element_token: "tok-2a" },
  { index: 2, role: "field", label: "Name", element_token: "tok-2" },
  { index: 3, role: "text", label: "no token" },
];

function log(entry) {
  if (process.env.CUA_STANDIN_LOG) appendFileSync(process.env.CUA_STANDIN_LOG, JSON.stringify({ pid: process.pid, ...entry }) + "\n");
}

// Whether switch `name` is set for `tool` in `mode`; a "once" switch is removed as it fires.
function fires(mode, name, tool) {
  const dir = process.env.CUA_STANDIN_CTL;
  if (!dir) return false;
  const file = path.join(dir, `${mode}.${name}`);
  if (!existsSync(file)) return false;
  const words = readFileSync(file, "utf8").trim().split(/\s+/);
  if (words[0] !== "*" && words[0] !== tool) return false;
  if (words.includes("once")) rmSync(file, { force: true });
  return true;
}

const stall = () => new Promise(() => setInterval(() => {}, 1 << 30));

const obj = (props, required = []) => ({ type: "object", properties: props, required });
const int = { type: "integer" };
const str = { type: "string" };
function tools() {
  const token = process.env.CUA_STANDIN_NO_TOKENS === "1" ? {} : { element_token: { type: "string", description: "opaque element token from get_window_state" } };
  return [
    { name: "start_session", inputSchema: obj({ session: str }) },
    { name: "list_apps", inputSchema: obj({ session: str }) },
    { name: "list_windows", inputSchema: obj({ session: str, on_screen_only: { type: "boolean" } }) },
    { name: "get_window_state", inputSchema: obj({ session: str, pid: int, window_id: int, screenshot_out_file: str }, ["pid", "window_id"]) },
    { name: "screenshot", inputSchema: obj({ session: str, window_id: int, format: str, quality: int }, ["window_id"]) },
    { name: "click", inputSchema: obj({ session: str, pid: int, button: str, element_index: int, window_id: int, x: int, y: int, ...token }, ["pid"]) },
    { name: "scroll", inputSchema: obj({ session: str, pid: int, direction: str, amount: int }, ["pid"]) },
    { name: "drag", inputSchema: obj({ session: str, pid: int, from_x: int, from_y: int, to_x: int, to_y: int }, ["pid"]) },
    { name: "type_text", inputSchema: obj({ session: str, pid: int, text: str }, ["pid", "text"]) },
    { name: "set_value", inputSchema: obj({ session: str, pid: int, window_id: int, element_index: int, value: str, ...token }, ["pid", "value"]) },
    { name: "press_key", inputSchema: obj({ session: str, pid: int, key: str }, ["pid", "key"]) },
    { name: "hotkey", inputSchema: obj({ session: str, pid: int, keys: { type: "array", items: str } }, ["pid", "keys"]) },
  ];
}

function windows() {
  const file = process.env.CUA_STANDIN_CTL && path.join(process.env.CUA_STANDIN_CTL, "windows");
  return file && existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : DEFAULT_WINDOWS;
}

// The answer to one tool call as an MCP tool result.
function answer(mode, tool, args) {
  if (fires(mode, "error", tool)) return { content: [{ type: "text", text: `${tool} failed` }], isError: true };
  const noImage = fires(mode, "noimage", tool);
  switch (tool) {
    case "start_session":
      return { content: [{ type: "text", text: "session " + args.session }] };
    case "list_apps":
      return { content: [{ type: "text", text: [...new Set(windows().map((w) => w.app_name))].join("\n") }], structuredContent: { apps: windows().map((w) => ({ name: w.app_name, pid: w.pid })) } };
    case "list_windows":
      return { content: [{ type: "text", text: `${windows().length} windows` }], structuredContent: { windows: windows() } };
    case "get_window_state": {
      const content = [{ type: "text", text: `- window ${args.window_id} of pid ${args.pid}` }];
      if (!noImage) content.push({ type: "image", data: PNG_B64, mimeType: "image/png" });
      content.push({ type: "text", text: "- [1] button OK" });
      return { content, structuredContent: { elements: ELEMENTS, screenshot_file_path: "/driver/shots/w.png" } };
    }
    case "screenshot":
      return { content: noImage ? [{ type: "text", text: "no image" }] : [{ type: "image", data: JPEG_B64, mimeType: "image/jpeg" }] };
    default:
      return { content: [{ type: "text", text: `${tool} done` }] };
  }
}

async function serve() {
  log({ event: "start", argv: process.argv.slice(2), telemetry: process.env.CUA_DRIVER_RS_TELEMETRY_ENABLED ?? null });
  const s = new Server({ name: "cua-driver-standin", version: "0.0.1" }, { capabilities: { tools: {} } });
  s.setRequestHandler(ListToolsRequestSchema, async () => {
    log({ event: "list" });
    return { tools: tools() };
  });
  s.setRequestHandler(CallToolRequestSchema, async (req) => {
    const { name, arguments: args = {} } = req.params;
    log({ mode: "mcp", tool: name, args });
    if (fires("mcp", "die", name)) process.exit(3);
    if (fires("mcp", "stall", name)) await stall();
    if (fires("mcp", "fail", name)) throw new McpError(ErrorCode.InternalError, `${name} refused`);
    return answer("mcp", name, args);
  });
  await s.connect(new StdioServerTransport());
  if (process.env.CUA_STANDIN_LINGER === "1") setInterval(() => {}, 1 << 30);
}

async function call(tool, json) {
  const args = JSON.parse(json);
  log({ mode: "cli", tool, args, telemetry: process.env.CUA_DRIVER_RS_TELEMETRY_ENABLED ?? null });
  process.stdout.write(`cua-driver: calling ${tool}\n`);
  if (fires("cli", "die", tool)) process.exit(3);
  if (fires("cli", "stall", tool)) await stall();
  if (fires("cli", "nojson", tool)) return;
  const r = answer("cli", tool, args);
  const text = r.content.filter((c) => c.type === "text").map((c) => c.text).join("\n");
  const out = { tree_markdown: text, ...(r.structuredContent ?? {}) };
  if (tool === "get_window_state") {
    out.screenshot_png_b64 = PNG_B64;
    out.screenshot_file_path = args.screenshot_out_file ?? null;
  }
  process.stdout.write(JSON.stringify(out, null, 1) + "\n");
}

if (process.argv[2] === "mcp") await serve();
else if (process.argv[2] === "call") await call(process.argv[3], process.argv[4]);
else {
  process.stderr.write("usage: cua_driver_standin.mjs mcp | call <tool> <json>\n");
  process.exit(2);
}
