#!/usr/bin/python3
"""torch side of bench/tensor_grad.cpp: the same 4-bit decoder block over its dequantised
weights, forward plus backward with respect to the low-rank factors, one step per "step" line
on stdin; answers "milliseconds peak_MB" (peak: growth of the resident set since start).

usage: tensor_grad_torch.py DIR HIDDEN HEADS KV HEAD_DIM INTER LENGTH RANK THREADS
"""
import math
import resource
import sys
import time

import numpy as np
import torch

T = torch
NAMES = ["q", "k", "v", "o", "gate", "up", "down"]


def main():
    d = sys.argv[1]
    hidden, heads, kv, hd, inter, L, rank, threads = map(int, sys.argv[2:10])
    T.set_num_threads(threads)
    qd, kd = heads * hd, kv * hd
    outs = [qd, kd, kd, hidden, inter, inter, hidden]
    ins = [hidden, hidden, hidden, qd, hidden, hidden, inter]
    load = lambda n, shape: T.from_numpy(np.fromfile("%s/%s.bin" % (d, n), np.float32).reshape(shape))  # noqa: E731,E501
    x0 = load("x", (1, L, hidden))
    W, A, B = {}, {}, {}
    for n, o, i in zip(NAMES, outs, ins):
        W[n] = load(n + ".w", (o, i))
        A[n] = load(n + ".a", (i, rank)).requires_grad_()
        B[n] = load(n + ".b", (rank, o)).requires_grad_()

    def proj(x, n):
        return x @ W[n].T + (x @ A[n]) @ B[n] * 2.0

    def rms(x, eps=1e-6):
        return x * T.rsqrt((x * x).mean(-1, keepdim=True) + eps)

    def rope(x):
        half = hd // 2
        pos = T.arange(L, dtype=T.float32)[:, None]
        inv = 1e6 ** (-2.0 * T.arange(half, dtype=T.float32) / hd)
        ang = pos * inv[None, :]
        c, s = T.cos(ang), T.sin(ang)
        a, b = x[..., :half], x[..., half:]
        return T.cat([a * c - b * s, a * s + b * c], -1)

    def block(h):
        x = rms(h)
        q = rope(rms(proj(x, "q").reshape(1, L, heads, hd).transpose(1, 2)))
        k = rope(rms(proj(x, "k").reshape(1, L, kv, hd).transpose(1, 2)))
        v = proj(x, "v").reshape(1, L, kv, hd).transpose(1, 2)
        k, v = k.repeat_interleave(heads // kv, 1), v.repeat_interleave(heads // kv, 1)
        sc = (q @ k.transpose(-1, -2)) / math.sqrt(hd)
        sc = sc.masked_fill(T.ones(L, L, dtype=T.bool).triu(1), -math.inf)
        o = (T.softmax(sc, -1) @ v).transpose(1, 2).reshape(1, L, qd)
        r = h + proj(o, "o")
        m = rms(r)
        g = proj(m, "gate")
        return r + proj(T.nn.functional.silu(g) * proj(m, "up"), "down")

    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    params = [A[n] for n in NAMES] + [B[n] for n in NAMES]
    for line in sys.stdin:
        if line.strip() != "step":
            break
        t0 = time.perf_counter()
        loss = (block(x0) ** 2).mean()
        T.autograd.grad(loss, params)
        ms = (time.perf_counter() - t0) * 1000.0
        peak = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base) / 1024.0
        print("%.3f %.1f" % (ms, peak), flush=True)


if __name__ == "__main__":
    main()
