#!/usr/bin/python3
"""Writes quant.json: affine quantisation fixtures (codes, packed words, scales, biases and
dequantised values) from an independent numpy implementation of the packed format.

Run with Debian's python3 (numpy 1.24): /usr/bin/python3 tensor/testdata/make_quant_fixtures.py
"""
import json
import os

import numpy as np

BITS = [1, 2, 3, 4, 5, 6, 8]
GROUPS = [32, 64, 128]
f32 = np.float32


def to_bf16(a):
    """Rounds float32 values to bfloat16 (nearest even), returned as float32."""
    u = np.asarray(a, dtype=np.float32).view(np.uint32).astype(np.uint64)
    r = (u + 0x7FFF + ((u >> 16) & 1)) >> 16
    return (r << 16).astype(np.uint32).view(np.float32)


def quantize(w, g, b):
    rows, k = w.shape
    v = w.reshape(rows, k // g, g).astype(f32)
    mx = v.max(axis=2)
    mn = v.min(axis=2)
    step = np.maximum((mx - mn) / f32(2**b - 1), f32(1e-7)).astype(f32)
    edge_min = np.abs(mn) > np.abs(mx)
    e = np.where(edge_min, mn, mx).astype(f32)
    step = np.where(edge_min, np.abs(step), -np.abs(step)).astype(f32)
    q0 = np.rint(e / step).astype(f32)
    nz = q0 != 0
    step = np.where(nz, e / np.where(nz, q0, f32(1)), step).astype(f32)
    bias = np.where(nz, e, f32(0)).astype(f32)
    q = np.rint((v - bias[:, :, None]) / step[:, :, None])
    q = np.clip(q, 0, 2**b - 1).astype(np.uint32).reshape(rows, k)
    return q, step, bias


def pack(q, b):
    rows, k = q.shape
    words = np.zeros((rows, k * b // 32), dtype=np.uint64)
    for i in range(k):
        bit = i * b
        wi, off = bit // 32, bit % 32
        words[:, wi] |= (q[:, i].astype(np.uint64) << off) & 0xFFFFFFFF
        if off + b > 32:
            words[:, wi + 1] |= q[:, i].astype(np.uint64) >> (32 - off)
    return words.astype(np.uint32)


def dequantize(q, s, bias, g):
    rows, k = q.shape
    qf = q.astype(f32).reshape(rows, k // g, g)
    return (s[:, :, None] * qf + bias[:, :, None]).astype(f32).reshape(rows, k)


def case(name, w, g, b, dtype="float32"):
    q, s, bias = quantize(w, g, b)
    if dtype == "bfloat16":
        s, bias = to_bf16(s), to_bf16(bias)
        deq = to_bf16(dequantize(q, s, bias, g))
    else:
        deq = dequantize(q, s, bias, g)
    return {
        "name": name,
        "bits": b,
        "group": g,
        "dtype": dtype,
        "shape": list(w.shape),
        "w": [float(x) for x in w.reshape(-1)],
        "words": [int(x) for x in pack(q, b).reshape(-1)],
        "scales": [float(x) for x in s.reshape(-1)],
        "biases": [float(x) for x in bias.reshape(-1)],
        "deq": [float(x) for x in deq.reshape(-1)],
    }


def main():
    rng = np.random.default_rng(20261218)
    cases = []
    for b in BITS:
        for g in GROUPS:
            w = rng.standard_normal((3, 256)).astype(f32) * f32(0.05)
            w[1, :g] = w[1, :g] - f32(0.3)  # a group far below zero: the edge is the min
            w[2, :g] = f32(0.0)  # a constant group: q0 = 0, bias 0
            cases.append(case(f"random_b{b}_g{g}", w, g, b))
    for b in [3, 4, 6, 8]:
        w = to_bf16(rng.standard_normal((2, 128)).astype(f32) * f32(0.02))
        cases.append(case(f"bf16_b{b}_g64", w, 64, b, "bfloat16"))

    # Codes 0..7 at 4 bits: with max 15 and min 0 the code is 15 - w.
    w = np.full((1, 32), 15, dtype=f32)
    w[0, :16] = 15 - np.arange(16, dtype=f32)
    c = case("pack_4bit_0_to_7", w, 32, 4)
    assert c["words"][0] == 0x76543210, hex(c["words"][0])
    cases.append(c)
    # A 3-bit code 5 at position 10 straddles words 0 and 1 (code is 7 - w here).
    w = np.full((1, 32), 7, dtype=f32)
    w[0, 10] = 2
    w[0, 31] = 0
    c = case("pack_3bit_straddle", w, 32, 3)
    assert c["words"][0] == 0x40000000 and c["words"][1] == 0x1, c["words"][:3]
    cases.append(c)

    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "quant.json")
    with open(out, "w") as f:
        json.dump({"cases": cases}, f, separators=(",", ":"))
        f.write("\n")


if __name__ == "__main__":
    main()
