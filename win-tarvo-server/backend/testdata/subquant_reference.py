#!/usr/bin/python3
"""Independent reference for the sub-quantisation codecs and their products.

usage: subquant_reference.py OUT_DIR SEED M K N
Reads nothing; writes little-endian raw arrays:
  x.f32 [M, K] activations, w.f32 [N, K] weights (row 0 holds exact ties at scale 1),
  i4.u8 [N, (K+1)//2], i4.scales.f32 [N], i4.deq.f32 [N, K]; the same for i2 ([N, (K+3)//4]),
  q8.i8 [M, K] and q8.scales.f32 [M] (activation rows to int8),
  r6.i8 [N, K] and r6.scales.f32 [N] (weight rows as 6-bit signed bytes),
  d88.i32 [M, N] (q8 rows . r6 rows), d48.i32 [M, N], d28.i32 [M, N] (packed rows . q8 rows),
  y4.f32, y2.f32 (float products, float64 sums), y4i.f32, y2i.f32 (idot products) [M, N].
All arithmetic that the codecs define in float32 is done in float32 here.
"""
import os
import sys

import numpy as np

F = np.float32


def scales_of(rows, qmax):
    amax = np.abs(rows).max(axis=1) if rows.shape[1] else np.zeros(rows.shape[0], F)
    return np.maximum(F(1e-8), amax.astype(F) / F(qmax)).astype(F)


def codes_of(rows, scales):
    return np.rint(rows / scales[:, None]).astype(np.int64)


def pack_int4(rows):
    s = scales_of(rows, 7)
    q = np.minimum(codes_of(rows, s), 7)
    nib = np.where(q < -8, 0, q + 8)
    n, k = rows.shape
    if k % 2:
        nib = np.concatenate([nib, np.full((n, 1), 8)], axis=1)
    return (nib[:, 0::2] | (nib[:, 1::2] << 4)).astype(np.uint8), s


def unpack_int4(packed, s, k):
    nib = np.stack([packed & 15, packed >> 4], axis=2).reshape(packed.shape[0], -1)[:, :k]
    return nib.astype(np.int64) - 8


def pack_int2(rows):
    s = scales_of(rows, 1)
    q = np.minimum(codes_of(rows, s), 1)
    c = np.where(q < -2, 0, q + 2)
    n, k = rows.shape
    pad = (-k) % 4
    c = np.concatenate([c, np.zeros((n, pad), np.int64)], axis=1)
    return (c[:, 0::4] | (c[:, 1::4] << 2) | (c[:, 2::4] << 4) | (c[:, 3::4] << 6)).astype(
        np.uint8), s


def unpack_int2(packed, s, k):
    c = np.stack([(packed >> (2 * t)) & 3 for t in range(4)], axis=2).reshape(packed.shape[0], -1)
    return c[:, :k].astype(np.int64) - 2


def rows_i8(rows, bits):
    e = 1 << (bits - 1)
    s = scales_of(rows, e - 1)
    return np.clip(codes_of(rows, s), -e, e - 1).astype(np.int8), s


def main():
    out, seed, m, k, n = sys.argv[1], *map(int, sys.argv[2:6])
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((m, k)).astype(F)
    w = rng.standard_normal((n, k)).astype(F)
    ties = np.array([7, 2.5, -2.5, 1.5, 0.5, -0.5, -3.5, 3.5], F)
    w[0, :min(k, ties.size)] = ties[:k]
    w[0, ties.size:] = 0
    save = lambda name, a: a.tofile(os.path.join(out, name))
    save("x.f32", x)
    save("w.f32", w)

    p4, s4 = pack_int4(w)
    c4 = unpack_int4(p4, s4, k)
    save("i4.u8", p4)
    save("i4.scales.f32", s4)
    save("i4.deq.f32", (c4.astype(F) * s4[:, None]).astype(F))
    p2, s2 = pack_int2(w)
    c2 = unpack_int2(p2, s2, k)
    save("i2.u8", p2)
    save("i2.scales.f32", s2)
    save("i2.deq.f32", (c2.astype(F) * s2[:, None]).astype(F))

    # qrow_i8 is rows_i8 with bits 8 except for its clamp at -127.
    s8 = scales_of(x, 127)
    q8 = np.clip(codes_of(x, s8), -127, 127).astype(np.int8)
    save("q8.i8", q8)
    save("q8.scales.f32", s8)
    r6, s6 = rows_i8(w, 6)
    save("r6.i8", r6)
    save("r6.scales.f32", s6)

    qi = q8.astype(np.int64)
    save("d88.i32", (qi @ r6.astype(np.int64).T).astype(np.int32))
    d48 = qi @ c4.T
    d28 = qi @ c2.T
    save("d48.i32", d48.astype(np.int32))
    save("d28.i32", d28.astype(np.int32))

    xd = x.astype(np.float64)
    save("y4.f32", ((xd @ c4.T.astype(np.float64)) * s4.astype(np.float64)).astype(F))
    save("y2.f32", ((xd @ c2.T.astype(np.float64)) * s2.astype(np.float64)).astype(F))
    save("y4i.f32", ((d48.astype(F) * s4[None, :]) * s8[:, None]).astype(F))
    save("y2i.f32", ((d28.astype(F) * s2[None, :]) * s8[:, None]).astype(F))


if __name__ == "__main__":
    main()
