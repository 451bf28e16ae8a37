#!/usr/bin/python3
# A small MCP server that answers in Content-Length frames (and reads the one-line messages
# the client writes). argv[1] picks a behaviour: "plain", "ping" (asks the client for a ping
# before answering tools/list), "die" (exits inside tools/call), "sleep" (tools/call never
# answers), "mute" (never answers initialize), "old" (offers protocol 2024-11-05), "new"
# (offers an unknown protocol), "changed" (announces a changed tool list before each call
# reply). Every call is appended to $MCP_FIXTURE_LOG when set.
import json, os, sys, time

mode = sys.argv[1] if len(sys.argv) > 1 else "plain"
log = os.environ.get("MCP_FIXTURE_LOG")

def send(obj):
    body = json.dumps(obj).encode()
    sys.stdout.buffer.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
    sys.stdout.buffer.flush()

def read():
    line = sys.stdin.buffer.readline()
    if not line:
        sys.exit(0)
    return json.loads(line)

TOOLS = [
    {"name": "echo", "description": "Echoes", "inputSchema": {"type": "object",
     "properties": {"text": {"type": "string"}}, "required": ["text"]}},
    {"name": "nodesc"},
    {"description": "nameless"},
]

while True:
    m = read()
    if "method" not in m:
        if log:
            open(log, "a").write("reply %s\n" % json.dumps(m, sort_keys=True))
        continue
    meth, mid = m["method"], m.get("id")
    if meth == "initialize":
        if mode == "mute":
            continue
        ver = {"old": "2024-11-05", "new": "2099-01-01"}.get(mode, "2025-06-18")
        send({"jsonrpc": "2.0", "id": mid, "result": {"protocolVersion": ver,
              "capabilities": {"tools": {}}, "serverInfo": {"name": "framed", "version": "1"}}})
    elif meth == "tools/list":
        if mode == "ping":
            send({"jsonrpc": "2.0", "id": "p1", "method": "ping"})
            send({"jsonrpc": "2.0", "id": "p2", "method": "roots/list"})
            # The two answers arrive as the client reads on.
        send({"jsonrpc": "2.0", "method": "notifications/message", "params": {}})
        send({"jsonrpc": "2.0", "id": mid, "result": {"tools": TOOLS}})
    elif meth == "tools/call":
        if log:
            open(log, "a").write("call %s\n" % json.dumps(m["params"], sort_keys=True))
        if mode == "die":
            os._exit(3)
        if mode == "sleep":
            time.sleep(3600)
        if mode == "changed":
            send({"jsonrpc": "2.0", "method": "notifications/tools/list_changed"})
        a = m["params"].get("arguments", {})
        if m["params"]["name"] == "fail":
            send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32000, "message": "nope"}})
        else:
            send({"jsonrpc": "2.0", "id": mid, "result": {"content": [
                {"type": "text", "text": "echo: " + str(a.get("text"))}]}})
    elif mid is not None:
        send({"jsonrpc": "2.0", "id": mid, "result": {}})
