"""Hostile and heavy clients of an HTTP server on loopback, for the serve tests and by hand.

  flood URL TOKEN SENDERS SECONDS [KIND]
                                    SENDERS connections send a byte every 2 s while a token
                                    holder asks /rpc ping and /health every 0.5 s; KIND "header"
                                    (the default) dribbles a header, "body" a whole header of a
                                    POST to /health and then its body, "mixed" alternates;
                                    prints {"slowest_ms": .., "answers": .., "failures": ..}
  keepalive URL TOKEN COUNT PATH    COUNT requests on one kept-alive connection (PATH /health
                                    or /rpc for a ping); prints {"per_second": .., "statuses": ..}
  race URL TOKEN ROUNDS             two create-only /files/write calls to one new name at the
                                    same moment, ROUNDS times; prints {"rounds": [[status, body]
                                    of each writer] of each round}
  declare URL TOKEN PATH LENGTH     a POST whose header declares LENGTH body bytes, none of
                                    which is sent; prints {"status": .., "body": ..}
Every loop is bounded by its count or its seconds.
"""
import http.client
import json
import socket
import sys
import threading
import time
import urllib.parse


def split(url):
    u = urllib.parse.urlsplit(url)
    return u.hostname, u.port


def request(conn, method, path, token, body=None):
    headers = {"Authorization": "Bearer " + token}
    if body is not None:
        headers["Content-Type"] = "application/json"
    conn.request(method, path, body=body, headers=headers)
    r = conn.getresponse()
    r.read()
    return r.status


def flood(url, token, senders, seconds, kind="header"):
    host, port = split(url)
    stop = time.monotonic() + seconds
    reconnects = [0]

    def connect():
        s = socket.socket()
        s.settimeout(5)
        try:
            s.connect((host, port))
        except OSError:
            s.close()
            return None
        return s

    head = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Slow: " % port
    # Without the token: the health route is the one that reads such a body at all.
    post = b"POST /health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n" \
           b"Content-Length: 100000\r\n\r\n" % port
    kinds = [kind == "body" or (kind == "mixed" and k % 2 == 1) for k in range(senders)]

    def connect_as(k):
        s = connect()
        if s and kinds[k]:
            try:
                s.send(post)
            except OSError:
                s.close()
                return None
        return s

    # A sender the server drops comes back at once: SENDERS are held all the time.
    socks = [connect_as(k) for k in range(senders)]

    def dribble():
        i = 0
        while time.monotonic() < stop:
            for k, s in enumerate(socks):
                try:
                    if s is None:
                        raise OSError
                    s.send(b"[" if kinds[k] else head[i % len(head):i % len(head) + 1])
                except OSError:
                    if s:
                        s.close()
                    socks[k] = connect_as(k)
                    reconnects[0] += 1
            i += 1
            time.sleep(2)

    t = threading.Thread(target=dribble, daemon=True)
    t.start()
    slowest = 0.0
    answers = failures = 0
    time.sleep(1)
    while time.monotonic() < stop:
        for method, path, body in (("POST", "/rpc", '{"id":1,"method":"ping"}'),
                                   ("GET", "/health", None)):
            began = time.monotonic()
            try:
                c = http.client.HTTPConnection(host, port, timeout=10)
                status = request(c, method, path, token, body)
                c.close()
                ok = status == 200
            except OSError:
                ok = False
            took = (time.monotonic() - began) * 1000
            slowest = max(slowest, took)
            answers += ok
            failures += not ok
        time.sleep(0.5)
    t.join()
    held = sum(1 for s in socks if s)
    for s in socks:
        if s:
            s.close()
    print(json.dumps({"slowest_ms": round(slowest, 1), "answers": answers,
                      "failures": failures, "senders": held,
                      "reconnects": reconnects[0]}))


def keepalive(url, token, count, path):
    host, port = split(url)
    c = http.client.HTTPConnection(host, port, timeout=10)
    statuses = {}
    began = time.monotonic()
    for _ in range(count):
        if path == "/rpc":
            s = request(c, "POST", "/rpc", token, '{"id":1,"method":"ping"}')
        else:
            s = request(c, "GET", path, token)
        statuses[s] = statuses.get(s, 0) + 1
    took = time.monotonic() - began
    c.close()
    print(json.dumps({"per_second": round(count / took, 1), "statuses": statuses}))


def race(url, token, rounds):
    host, port = split(url)
    wins = []
    for r in range(rounds):
        gate = threading.Barrier(2)
        got = [None, None]

        def write(k):
            c = http.client.HTTPConnection(host, port, timeout=10)
            body = json.dumps({"path": "race-%d.txt" % r, "content": "writer %d" % k,
                               "overwrite": False})
            c.putrequest("POST", "/files/write")
            c.putheader("Authorization", "Bearer " + token)
            c.putheader("Content-Type", "application/json")
            c.putheader("Content-Length", str(len(body)))
            c.endheaders()
            gate.wait()
            c.send(body.encode())
            resp = c.getresponse()
            got[k] = [resp.status, resp.read().decode()]
            c.close()

        ts = [threading.Thread(target=write, args=(k,)) for k in (0, 1)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        wins.append(got)
    print(json.dumps({"rounds": wins}))


def declare(url, token, path, length):
    host, port = split(url)
    c = http.client.HTTPConnection(host, port, timeout=5)
    c.putrequest("POST", path)
    c.putheader("Authorization", "Bearer " + token)
    c.putheader("Content-Type", "application/json")
    c.putheader("Content-Length", str(length))
    c.endheaders()
    r = c.getresponse()
    print(json.dumps({"status": r.status, "body": r.read().decode()}))


def raise_descriptor_limit():
    try:
        import resource
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except (ImportError, ValueError, OSError):
        pass


def main():
    raise_descriptor_limit()
    what = sys.argv[1]
    if what == "flood":
        flood(sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5]),
              sys.argv[6] if len(sys.argv) > 6 else "header")
    elif what == "keepalive":
        keepalive(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])
    elif what == "declare":
        declare(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
    elif what == "race":
        race(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        sys.exit("unknown command " + what)


if __name__ == "__main__":
    main()
