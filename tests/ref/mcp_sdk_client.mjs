// The MCP SDK's own client, as the reference for our MCP client's listings and timings.
//   node mcp_sdk_client.mjs list <command> [args...]      prints {"tools": [...]} of listTools()
//   node mcp_sdk_client.mjs echo <n> <command> [args...]  n echo calls; prints {"ns_per_call": x}
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [mode, ...rest] = process.argv.slice(2);
let n = 0;
if (mode === "echo") n = Number(rest.shift());
const [command, ...args] = rest;
const transport = new StdioClientTransport({ command, args, stderr: "ignore" });
const client = new Client({ name: "sdk-ref", version: "1.0.0" });
await client.connect(transport);
if (mode === "list") {
  const r = await client.listTools();
  process.stdout.write(JSON.stringify({ tools: r.tools }) + "\n");
} else {
  await client.callTool({ name: "echo", arguments: { message: "warm" } });
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < n; i++) await client.callTool({ name: "echo", arguments: { message: "m" + i } });
  const dt = Number(process.hrtime.bigint() - t0);
  process.stdout.write(JSON.stringify({ ns_per_call: dt / n }) + "\n");
}
await client.close();
