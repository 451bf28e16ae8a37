#!/usr/bin/python3
"""Requests that arrive one after another at the real server with its default environment.

The checkpoint is a random hybrid (gated DeltaNet layers, every fourth layer full attention) in
the published layout with the Qwen 3 tokenizer, written by the test checkpoint writer at a size
given here (bf16 with 4-bit projections); the server is the program given, started with no QETA_
setting but QETA_ARRAY_THREADS, on a free loopback port.

1. Request A streams --a-tokens tokens; request B (16 tokens) is sent --b-after seconds after A:
   B's first token from its send, and whether A's and B's texts equal the ones each gets alone.
2. --streams streams started --spacing seconds apart: each one's first token from its send.
3. A prompt of about --prompt tokens (one token back) alone, then beside two decoding streams,
   --rounds times: its time against alone and the decoding streams' longest gap between two
   events while it goes in (and in the 5 s before, the streams alone).
Every part prints the load average and the steal share of /proc/stat over its run.

usage: serve_arrivals.py SERVER_BIN [--dir DIR] [--hidden 1024] [--layers 12] [--inter 3072]
                         [--threads 8] [--a-tokens 200] [--b-after 1] [--streams 8]
                         [--spacing 0.2] [--prompt 5000] [--skip-prompt]
                         [--parts pair,spaced,prompt] [--rounds 1]
"""
import http.client
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTDATA = os.path.join(HERE, "..", "win-tarvo-server", "arch", "testdata")


def opts(argv):
    o = {"dir": "", "hidden": 1024, "layers": 12, "inter": 3072, "threads": 8, "a-tokens": 200,
         "b-after": 1.0, "streams": 8, "spacing": 0.2, "prompt": 5000, "skip-prompt": False,
         "parts": "pair,spaced,prompt", "rounds": 1}
    if len(argv) < 2:
        raise SystemExit(__doc__)
    o["server"] = argv[1]
    i = 2
    while i < len(argv):
        key = argv[i][2:]
        if key not in o:
            raise SystemExit(__doc__)
        if isinstance(o[key], bool):
            o[key] = True
            i += 1
            continue
        o[key] = type(o[key])(argv[i + 1])
        i += 2
    return o


def write_checkpoint(o, out):
    sys.path.insert(0, TESTDATA)
    import make_qwen35_checkpoint as m  # noqa: E402
    m.HIDDEN, m.LAYERS, m.INTER = o["hidden"], o["layers"], o["inter"]
    m.LAYER_TYPES = ["full_attention" if (i + 1) % 4 == 0 else "linear_attention"
                     for i in range(m.LAYERS)]
    m.HEADS, m.KV_HEADS, m.HEAD_DIM = 8, 2, 128
    m.HK, m.HV, m.DK, m.DV = 8, 16, 128, 128
    m.main(["", "bf16_q4", out, "--vocab", "151936", "--no-expected"])
    # Room for the long prompt and the streams beside it.
    path = os.path.join(out, "config.json")
    with open(path) as f:
        config = json.load(f)
    config.get("text_config", config)["max_position_embeddings"] = 32768
    with open(path, "w") as f:
        json.dump(config, f, indent=1)


def cpu_times():
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    return sum(v), v[7] if len(v) > 7 else 0


class Machine:
    def __enter__(self):
        self.t0 = cpu_times()
        return self

    def __exit__(self, *exc):
        t1 = cpu_times()
        total = max(1, t1[0] - self.t0[0])
        with open("/proc/loadavg") as f:
            load = " ".join(f.read().split()[:3])
        print("  machine: load %s, steal %.1f %% over the part, %d cores" %
              (load, 100.0 * (t1[1] - self.t0[1]) / total, os.cpu_count()))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def question(i, max_tokens, stream=True):
    topics = ["harbours", "rivers", "birds", "metals", "planets", "trees", "fruits", "stars"]
    q = "Tell me about %d %s." % (3 + i % 5, topics[i % len(topics)])
    body = {"model": "bench", "messages": [{"role": "user", "content": q}],
            "max_tokens": max_tokens, "temperature": 0, "top_k": 1, "stream": stream}
    if stream:
        body["stream_options"] = {"include_usage": True}
    return body


class Stream(threading.Thread):
    """One chat completion, streamed: when each text event came, from `t0`."""

    def __init__(self, port, body, t0):
        super().__init__(daemon=True)
        self.port, self.body, self.t0 = port, body, t0
        self.sent = None
        self.at, self.text, self.error, self.tokens = [], "", "", -1
        self.stop = False

    def run(self):
        try:
            c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=1800)
            self.sent = time.monotonic() - self.t0
            c.request("POST", "/v1/chat/completions", json.dumps(self.body),
                      {"Content-Type": "application/json"})
            r = c.getresponse()
            if r.status != 200:
                self.error = "HTTP %d %s" % (r.status, r.read()[:200])
                return
            buf = b""
            while not self.stop:
                chunk = r.read1(65536)
                if not chunk:
                    break
                buf += chunk
                while b"\n\n" in buf:
                    block, buf = buf.split(b"\n\n", 1)
                    if block.startswith(b"data: "):
                        self.event(block[6:].decode())
            c.close()
        except Exception as e:  # noqa: BLE001
            self.error = str(e)

    def event(self, data):
        if data == "[DONE]":
            return
        j = json.loads(data)
        if j.get("usage"):
            self.tokens = j["usage"].get("completion_tokens", -1)
        for ch in j.get("choices", []):
            t = (ch.get("delta") or {}).get("content") or ""
            t += (ch.get("delta") or {}).get("reasoning_content") or ""
            if t:
                self.text += t
                self.at.append(time.monotonic() - self.t0)

    def first(self):
        return self.at[0] - self.sent if self.at else float("nan")


def alone(port, body):
    s = Stream(port, body, time.monotonic())
    s.run()
    return s


def start_server(o, model, home, log):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QETA_") and k != "HOME"}
    env["HOME"] = home
    env["QETA_ARRAY_THREADS"] = str(o["threads"])
    port = free_port()
    out = open(log, "w")
    p = subprocess.Popen([o["server"], "--host", "127.0.0.1", "--port", str(port), "--model",
                          model], env=env, stdout=out, stderr=subprocess.STDOUT)
    for _ in range(6000):
        if p.poll() is not None:
            raise SystemExit("the server ended; see " + log)
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            c.request("GET", "/health")
            if json.loads(c.getresponse().read()).get("status") == "ready":
                return p, port
        except (OSError, ValueError):
            pass
        time.sleep(0.1)
    raise SystemExit("the server never got ready")


def part_pair(o, port):
    a_body, b_body = question(0, o["a-tokens"]), question(1, 16)
    a_solo, b_solo = alone(port, a_body), alone(port, b_body)
    with Machine():
        t0 = time.monotonic()
        a = Stream(port, a_body, t0)
        a.start()
        time.sleep(o["b-after"])
        b = Stream(port, b_body, t0)
        b.start()
        a.join()
        b.join()
    print("A streams %d tokens, B (16) sent %.1f s later:" % (o["a-tokens"], o["b-after"]))
    print("  B's first token %.2f s after its send (alone: %.2f s); A's first %.2f s" %
          (b.first(), b_solo.first(), a.first()))
    print("  A's text as alone: %s, B's: %s%s" %
          (a.text == a_solo.text, b.text == b_solo.text,
           "" if not (a.error or b.error) else "  errors: %s %s" % (a.error, b.error)))


def part_spaced(o, port):
    with Machine():
        t0 = time.monotonic()
        streams = []
        for i in range(o["streams"]):
            s = Stream(port, question(i + 2, 64), t0)
            s.start()
            streams.append(s)
            time.sleep(o["spacing"])
        for s in streams:
            s.join()
    firsts = [s.first() for s in streams]
    print("%d streams %.1f s apart: first tokens %s s after their sends, the latest %.2f s" %
          (o["streams"], o["spacing"], " ".join("%.2f" % f for f in firsts), max(firsts)))
    errors = [s.error for s in streams if s.error]
    if errors:
        print("  errors:", errors)


def long_prompt(tokens):
    rnd = random.Random(12345)
    words = ["".join(chr(97 + rnd.randrange(26)) for _ in range(4)) for _ in range(tokens // 2)]
    return {"model": "bench", "messages": [{"role": "user", "content": " ".join(words)}],
            "max_tokens": 1, "temperature": 0, "top_k": 1, "stream": True}


def prompt_round(port, body):
    """The prompt alone, then beside two decoding streams: (solo, beside, gap, gap_at, plain)."""
    solo = alone(port, body)
    t0 = time.monotonic()
    rows = [Stream(port, question(i + 4, 4000), t0) for i in range(2)]
    for r in rows:
        r.start()
    while any(len(r.at) < 3 for r in rows) and time.monotonic() - t0 < 600:
        time.sleep(0.02)
    # The streams' gaps by themselves, for a base to the gaps beside the prompt.
    settled = time.monotonic() - t0
    time.sleep(5)
    beside = Stream(port, body, t0)
    beside.run()
    end = time.monotonic() - t0
    for r in rows:
        r.stop = True
    gap, gap_at, plain = 0.0, 0.0, 0.0
    for r in rows:
        times = [t for t in r.at if settled <= t <= beside.sent]
        for x, y in zip(times, times[1:]):
            plain = max(plain, y - x)
        times = [t for t in r.at if beside.sent <= t <= end]
        for x, y in zip(times, times[1:]):
            if y - x > gap:
                gap, gap_at = y - x, x - beside.sent
    for r in rows:
        r.join(timeout=30)
    return solo.first(), beside.first(), gap, gap_at, plain


def part_prompt(o, port):
    body = long_prompt(o["prompt"])
    print("a prompt of about %d tokens beside two decoding streams (%d round(s), alone then "
          "beside):" % (o["prompt"], o["rounds"]))
    ratios, gaps = [], []
    with Machine():
        for _ in range(o["rounds"]):
            solo, beside, gap, gap_at, plain = prompt_round(port, body)
            ratios.append(beside / solo)
            gaps.append(gap)
            print("  first token %.2f s beside against %.2f s alone (%.2fx); the streams' longest "
                  "gap while it went in %.2f s, from %.2f s after its send; in the 5 s before it, "
                  "%.2f s" % (beside, solo, beside / solo, gap, gap_at, plain), flush=True)
    if len(ratios) > 1:
        print("  median %.2fx, longest gap median %.2f s" %
              (sorted(ratios)[len(ratios) // 2], sorted(gaps)[len(gaps) // 2]))


def main(argv):
    o = opts(argv)
    root = o["dir"] or tempfile.mkdtemp(prefix="serve-arrivals-")
    model = os.path.join(root, "hybrid-%d-%d" % (o["hidden"], o["layers"]))
    if not os.path.exists(os.path.join(model, "config.json")):
        write_checkpoint(o, model)
    home = os.path.join(root, "home")
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(home)
    log = os.path.join(root, "server.log")
    server, port = start_server(o, model, home, log)
    print("server %s, checkpoint hidden %d, %d layers, MLP %d; QETA_ARRAY_THREADS=%d only; "
          "log %s" % (o["server"], o["hidden"], o["layers"], o["inter"], o["threads"], log))
    try:
        parts = o["parts"].split(",")
        if "pair" in parts:
            part_pair(o, port)
        if "spaced" in parts:
            part_spaced(o, port)
        if "prompt" in parts and not o["skip-prompt"]:
            part_prompt(o, port)
    finally:
        server.terminate()
        server.wait(timeout=30)


if __name__ == "__main__":
    main(sys.argv)
