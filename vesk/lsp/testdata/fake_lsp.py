#!/usr/bin/python3
# A scripted language server for the client's edge cases: fake_lsp.py MODE LOG.
# Every message it reads is appended to LOG as one JSON line.
import json
import sys

mode = sys.argv[1] if len(sys.argv) > 1 else "echo"
log = open(sys.argv[2], "a") if len(sys.argv) > 2 else None
inp = sys.stdin.buffer
out = sys.stdout.buffer


def read():
    length = None
    while True:
        line = inp.readline()
        if not line:
            sys.exit(0)
        line = line.strip()
        if not line:
            break
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    msg = json.loads(inp.read(length))
    if log:
        log.write(json.dumps(msg) + "\n")
        log.flush()
    return msg


def send(msg, header="Content-Length"):
    body = json.dumps(msg).encode()
    out.write(b"%s: %d\r\n\r\n" % (header.encode(), len(body)) + body)
    out.flush()


def publish(uri, count, tag):
    diags = [{"message": "%s %d" % (tag, i), "range": {"start": {"line": 0, "character": 0},
                                                      "end": {"line": 0, "character": 1}},
              "severity": 1} for i in range(count)]
    send({"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
          "params": {"uri": uri, "diagnostics": diags}})


sys.stderr.write("noise on standard error\n")
answered = 0
while True:
    msg = read()
    method = msg.get("method")
    if method == "initialize":
        if mode == "hang_init":
            continue
        if mode == "init_error":
            send({"jsonrpc": "2.0", "id": msg["id"],
                  "error": {"code": -32002, "message": "cannot start"}})
        else:
            # lower-case header name: the client must not care
            send({"jsonrpc": "2.0", "id": msg["id"], "result": {"capabilities": {}}},
                 header="content-length")
        continue
    if "id" not in msg:
        if method in ("textDocument/didOpen", "textDocument/didChange"):
            doc = msg["params"]["textDocument"]
            if mode == "diag15":
                publish(doc["uri"], 15, "d")
            elif mode == "weird_uri":
                # the same document spelt another way: "+" bare, hex digits in lower case
                publish(doc["uri"].replace("%2B", "+").replace("%3A", "%3a"), 2, "w")
            elif mode == "odd_publish":
                send({"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
                      "params": {"diagnostics": [{"message": "nowhere"}]}})
                send({"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
                      "params": {"uri": doc["uri"], "diagnostics": "not a list"}})
            elif mode in ("echo", "diag_first"):
                publish(doc["uri"], 1, "v%d" % doc["version"])
        continue
    if "method" not in msg:
        continue  # an answer to our own request
    if mode == "silent":
        continue
    if mode == "error":
        send({"jsonrpc": "2.0", "id": msg["id"],
              "error": {"code": -32600, "message": "bad request"}})
        continue
    if mode == "server_request":
        send({"jsonrpc": "2.0", "id": "ask-1", "method": "workspace/configuration",
              "params": {"items": [{}]}})
        while True:
            reply = read()
            if reply.get("id") == "ask-1" and "method" not in reply:
                break
    if mode == "diag_first":
        publish(msg["params"]["textDocument"]["uri"], 3, "early")
    # noise before the answer: a string id, another id, a stray notification
    send({"jsonrpc": "2.0", "id": str(msg["id"]), "result": "wrong"})
    send({"jsonrpc": "2.0", "method": "window/logMessage", "params": {"type": 3, "message": "x"}})
    if mode == "null":
        send({"jsonrpc": "2.0", "id": msg["id"]})
    else:
        send({"jsonrpc": "2.0", "id": msg["id"],
              "result": {"method": method, "params": msg["params"], "answered": answered}})
    answered += 1
    if mode == "exit_after_first":
        sys.exit(0)
