#!/usr/bin/python3
# Sends N textDocument/documentSymbol requests straight to a language server with its own
# framing and prints the latency of each, in microseconds, as one JSON list.
#   lsp_direct.py N ROOT FILE SERVER [ARGS...]
import json
import os
import subprocess
import sys
import time

n, root, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
server = subprocess.Popen(sys.argv[4:], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL)


def send(msg):
    body = json.dumps(msg).encode()
    server.stdin.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
    server.stdin.flush()


def read():
    length = None
    while True:
        line = server.stdout.readline().strip()
        if not line:
            break
        name, _, value = line.partition(b":")
        if name.lower() == b"content-length":
            length = int(value)
    return json.loads(server.stdout.read(length))


def wait(id_):
    while True:
        msg = read()
        if "method" in msg and "id" in msg:
            send({"jsonrpc": "2.0", "id": msg["id"],
                  "error": {"code": -32601, "message": "method not found"}})
        elif msg.get("id") == id_:
            return msg


uri = "file://" + os.path.realpath(path)
send({"jsonrpc": "2.0", "id": 1, "method": "initialize",
      "params": {"capabilities": {}, "processId": os.getpid(),
                 "rootUri": "file://" + os.path.realpath(root)}})
wait(1)
send({"jsonrpc": "2.0", "method": "initialized", "params": {}})
send({"jsonrpc": "2.0", "method": "textDocument/didOpen",
      "params": {"textDocument": {"uri": uri, "languageId": "c", "version": 1,
                                  "text": open(path).read()}}})
params = {"textDocument": {"uri": uri}}
send({"jsonrpc": "2.0", "id": 2, "method": "textDocument/documentSymbol", "params": params})
wait(2)
out = []
for i in range(n):
    t0 = time.perf_counter()
    send({"jsonrpc": "2.0", "id": 3 + i, "method": "textDocument/documentSymbol",
          "params": params})
    wait(3 + i)
    out.append((time.perf_counter() - t0) * 1e6)
print(json.dumps(out))
server.stdin.close()
server.wait()
