"""A small JSON-RPC client of the application server, and a reader of its event stream.

  rpc_client.py stdio PROGRAM ARGS... < requests   one request line out, one reply line in;
                                                   then end of input, the exit status and
                                                   whatever else the program printed
  rpc_client.py http URL BODY                      POST BODY as JSON, print status and body

  Over HTTP the token in VESK_SERVE_TOKEN, when set, goes along as the bearer.
  rpc_client.py events URL STOP_TYPES REQUEST_ID   print each server-sent event as a JSON line
                                                   until a data event of one of the
                                                   comma-separated STOP_TYPES for
                                                   REQUEST_ID; STOP_TYPE "comment" stops at the
                                                   first comment instead
"""
import json
import os
import subprocess
import sys
import urllib.error
import urllib.request


def stdio(argv):
    child = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    for line in sys.stdin.read().split("\n"):
        if not line.strip():
            continue
        child.stdin.write((line + "\n").encode())
        child.stdin.flush()
        print(child.stdout.readline().decode().rstrip("\n"), flush=True)
    child.stdin.close()
    rest = child.stdout.read().decode()
    print("exit", child.wait())
    print("rest", json.dumps(rest))


def auth(headers):
    """The headers with the server's token (VESK_SERVE_TOKEN) as the bearer, when given."""
    token = os.environ.get("VESK_SERVE_TOKEN")
    if token:
        headers["Authorization"] = "Bearer " + token
    return headers


def http(url, body):
    req = urllib.request.Request(url, data=body.encode(), headers=auth({"Content-Type": "application/json"}))
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            print(r.status, r.read().decode())
    except urllib.error.HTTPError as e:
        print(e.code, e.read().decode())


def events(url, stop_type, request_id):
    with urllib.request.urlopen(urllib.request.Request(url, headers=auth({})), timeout=120) as r:
        assert r.headers.get_content_type() == "text/event-stream", r.headers
        assert r.headers.get("Cache-Control") == "no-cache", r.headers
        frame = {}
        while True:
            raw = r.readline()
            if not raw:
                print(json.dumps({"eof": True}), flush=True)
                return
            line = raw.decode().rstrip("\n")
            if line:
                if line == ":":
                    frame["comment"] = ""
                else:
                    name, _, value = line.partition(": ")
                    assert name in ("event", "data"), line
                    assert name not in frame, line
                    frame[name] = value
                continue
            print(json.dumps(frame), flush=True)
            if stop_type == "comment" and "comment" in frame:
                return
            if "data" in frame and "event" not in frame:
                ev = json.loads(frame["data"])
                if ev["type"] in stop_type.split(",") and ev["request_id"] == request_id:
                    return
            frame = {}


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "stdio":
        stdio(sys.argv[2:])
    elif mode == "http":
        http(sys.argv[2], sys.argv[3])
    else:
        events(sys.argv[2], sys.argv[3], sys.argv[4])
