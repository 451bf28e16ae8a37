#!/usr/bin/python3
"""Slow-body flood against the real server program: many connections each send a whole request
header declaring a 100,000-byte body, then one body byte every 2 s. A sender the server closes is
replaced at once, so the flood holds its size for the whole run. Meanwhile a status request and
a short chat are timed in turn from one probe thread, each on a fresh connection.

Reports, for each server binary given (run one after the other on the same model): the /health
and chat latencies (p50, max, how many failed), how many slow connections the server closed and
how long after their header each close came, how many were open with their header sent at once,
how many were still open past the deadline, and the machine's load and steal over the run.

  bench/slow_body_flood.py --server build/release/win-tarvo-server [--server OTHER ...]
      [--senders 1100] [--seconds 30] [--deadline 10] [--model DIR]

Without --model a tiny Qwen 3 checkpoint (the server tests' generator, with the Qwen 3 tokenizer
of tests/ref) is written to a temporary directory and removed at the end.
"""

import argparse
import http.client
import json
import os
import selectors
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HEAD = (b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        b"Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n")
BYTE_EVERY = 2.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_model(out):
    sys.path.insert(0, os.path.join(ROOT, "win-tarvo-server", "arch", "testdata"))
    import make_dense_checkpoint as g  # the server tests' checkpoint generator
    g.Model("qwen3_bf16", seed=7, shape={"vocab": 151936}).write(out)


def cpu_times():
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    return sum(fields), fields[7] if len(fields) > 7 else 0


def request(port, method, path, body=None, timeout=60.0):
    """The status and the seconds taken, on a fresh connection; status 0 when it failed."""
    t0 = time.perf_counter()
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        headers = {"Content-Type": "application/json"} if body is not None else {}
        c.request(method, path, body=body, headers=headers)
        r = c.getresponse()
        r.read()
        c.close()
        return r.status, time.perf_counter() - t0
    except OSError:
        return 0, time.perf_counter() - t0


class Flood:
    def __init__(self, port, senders):
        self.port = port
        self.senders = senders
        self.sel = selectors.DefaultSelector()
        self.open = {}  # socket -> [head sent at, next byte at]
        self.closes = []  # seconds from a header to the server's close
        self.refused = 0  # connections that could not be opened
        self.held = []  # connections with a header sent, sampled once all had one

    def connect(self, now):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", self.port))
        except BlockingIOError:
            pass
        except OSError:
            self.refused += 1
            s.close()
            return
        self.open[s] = [None, now]
        self.sel.register(s, selectors.EVENT_READ)

    def closed(self, s, now):
        head = self.open.pop(s)[0]
        self.sel.unregister(s)
        s.close()
        if head is not None:
            self.closes.append(now - head)

    def run(self, seconds, stop):
        started = time.monotonic()
        end = started + seconds
        while time.monotonic() < end and not stop.is_set():
            now = time.monotonic()
            while len(self.open) < self.senders:
                self.connect(now)
            for s, state in list(self.open.items()):
                if state[1] > now:
                    continue
                try:
                    if state[0] is None:
                        s.send(HEAD)
                        state[0] = now
                    else:
                        s.send(b" ")
                    state[1] = now + BYTE_EVERY
                except BlockingIOError:
                    state[1] = now + 0.05
                except OSError:
                    self.closed(s, now)
            if now - started > BYTE_EVERY + 1:
                self.held.append(sum(1 for head, _ in self.open.values() if head is not None))
            for key, _ in self.sel.select(timeout=0.05):
                s = key.fileobj
                try:
                    data = s.recv(4096)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    self.closed(s, time.monotonic())

    def still_open_past(self, limit):
        now = time.monotonic()
        return sum(1 for head, _ in self.open.values() if head is not None and now - head > limit)

    def close_all(self):
        for s in list(self.open):
            self.sel.unregister(s)
            s.close()
        self.open.clear()


def percentile(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


def one_run(binary, model, args):
    port = free_port()
    home = tempfile.mkdtemp(prefix="slow-body-home-")
    env = {k: v for k, v in os.environ.items() if not k.startswith("QETA_") and k != "HOME"}
    env["HOME"] = home
    log = open(os.path.join(home, "server.log"), "w")
    server = subprocess.Popen([binary, "--model", model, "--port", str(port)], env=env,
                              stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            status, _ = request(port, "GET", "/health", timeout=2)
            if status == 200:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
                c.request("GET", "/health")
                if json.loads(c.getresponse().read()).get("status") == "ready":
                    break
            time.sleep(0.1)
        else:
            raise RuntimeError("server not ready:\n" + open(os.path.join(home, "server.log")).read())
        chat = json.dumps({"model": "m", "messages": [{"role": "user", "content": "Hi"}],
                           "max_tokens": 4, "temperature": 0})
        for _ in range(3):  # warm-up
            request(port, "POST", "/v1/chat/completions", chat)
        quiet_health = [request(port, "GET", "/health")[1] for _ in range(10)]
        quiet_chat = [request(port, "POST", "/v1/chat/completions", chat)[1] for _ in range(5)]

        flood = Flood(port, args.senders)
        stop = threading.Event()
        health, chats, failed = [], [], {"health": 0, "chat": 0}

        def probe():
            time.sleep(2)  # the flood at full size first
            while not stop.is_set():
                status, secs = request(port, "GET", "/health", timeout=args.seconds + 10)
                (health.append(secs) if status == 200 else None)
                failed["health"] += status != 200
                status, secs = request(port, "POST", "/v1/chat/completions", chat,
                                       timeout=args.seconds + 10)
                (chats.append(secs) if status == 200 else None)
                failed["chat"] += status != 200
                stop.wait(0.25)

        total0, steal0 = cpu_times()
        load0 = os.getloadavg()[0]
        prober = threading.Thread(target=probe)
        prober.start()
        flood.run(args.seconds, stop)
        stop.set()
        prober.join()
        never = flood.still_open_past(args.deadline + 2)
        total1, steal1 = cpu_times()
        load1 = os.getloadavg()[0]
        flood.close_all()
        steal = 100.0 * (steal1 - steal0) / max(1, total1 - total0)
        ms = lambda v: 1000.0 * v  # noqa: E731
        print(f"== {binary}")
        print(f"  quiet: /health p50 {ms(statistics.median(quiet_health)):.1f} ms, "
              f"chat p50 {ms(statistics.median(quiet_chat)):.1f} ms")
        print(f"  flood: {args.senders} slow senders for {args.seconds} s, load {load0:.1f} -> "
              f"{load1:.1f}, steal {steal:.1f}%")
        for name, v in (("/health", health), ("chat", chats)):
            print(f"  {name}: {len(v)} answered, {failed['health' if name == '/health' else 'chat']}"
                  f" failed; p50 {ms(percentile(v, 50)):.1f} ms, max {ms(max(v) if v else 0):.1f} ms")
        c = flood.closes
        if c:
            print(f"  slow connections closed by the server: {len(c)}; seconds after the header: "
                  f"min {min(c):.2f}, p50 {percentile(c, 50):.2f}, max {max(c):.2f}")
        else:
            print("  slow connections closed by the server: 0")
        if flood.held:
            print(f"  slow connections open with their header sent: p50 "
                  f"{percentile(flood.held, 50)}, fewest {min(flood.held)}")
        print(f"  still open more than {args.deadline + 2:.0f} s after their header: {never}; "
              f"could not connect: {flood.refused}")
    finally:
        server.kill()
        server.wait()
        log.close()
        shutil.rmtree(home, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--server", action="append", required=True)
    ap.add_argument("--senders", type=int, default=1100)
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--deadline", type=float, default=10, help="the server's body deadline (s)")
    ap.add_argument("--model")
    args = ap.parse_args()
    made = None
    model = args.model
    if model is None:
        made = tempfile.mkdtemp(prefix="slow-body-model-")
        model = os.path.join(made, "tiny-qwen3")
        write_model(model)
    try:
        for binary in args.server:
            one_run(binary, model, args)
    finally:
        if made:
            shutil.rmtree(made, ignore_errors=True)


if __name__ == "__main__":
    main()
