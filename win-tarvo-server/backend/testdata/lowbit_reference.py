#!/usr/bin/python3
"""Independent reference for the low-bit products: packs random weights in the affine 1-bit and
ternary layouts and writes dequantise-then-matmul products.

usage: lowbit_reference.py OUT_DIR SEED M N K G
Writes, as little-endian raw arrays: x.f32 [M, K]; for each format F in (affine1, ternary):
F.w.u32 [N, words], F.scales.f32 [N, K/G], F.biases.f32 (affine1 only), F.dense.f32 [N, K]
and F.y.f32 [M, N] (float64 products rounded to float32).
"""
import os
import sys

import numpy as np


def pack_bits(codes, width):
    """codes [N, K] of `width` bits each, lowest code first within a 32-bit word."""
    n, k = codes.shape
    per = 32 // width
    c = codes.reshape(n, k // per, per).astype(np.uint64)
    shifts = (np.arange(per, dtype=np.uint64) * np.uint64(width))
    return (c << shifts).sum(-1).astype(np.uint32)


def main():
    out, seed, m, n, k, g = sys.argv[1], *map(int, sys.argv[2:7])
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((m, k)).astype(np.float32)
    x.tofile(os.path.join(out, "x.f32"))
    groups = k // g
    # affine 1-bit
    bits = rng.integers(0, 2, (n, k))
    scales = (rng.random((n, groups)) + 0.5).astype(np.float32)
    biases = rng.standard_normal((n, groups)).astype(np.float32)
    dense = bits.reshape(n, groups, g) * scales[..., None].astype(np.float64) + biases[..., None]
    dense = dense.reshape(n, k).astype(np.float32)
    pack_bits(bits, 1).tofile(os.path.join(out, "affine1.w.u32"))
    scales.tofile(os.path.join(out, "affine1.scales.f32"))
    biases.tofile(os.path.join(out, "affine1.biases.f32"))
    dense.tofile(os.path.join(out, "affine1.dense.f32"))
    (x.astype(np.float64) @ dense.astype(np.float64).T).astype(np.float32).tofile(
        os.path.join(out, "affine1.y.f32"))
    # ternary: codes 0..3 map to -1, 0, +1, 0
    codes = rng.integers(0, 4, (n, k))
    table = np.array([-1.0, 0.0, 1.0, 0.0])
    tscales = (rng.random((n, groups)) + 0.5).astype(np.float32)
    tdense = (table[codes].reshape(n, groups, g) * tscales[..., None]).reshape(n, k)
    tdense = tdense.astype(np.float32)
    pack_bits(codes, 2).tofile(os.path.join(out, "ternary.w.u32"))
    tscales.tofile(os.path.join(out, "ternary.scales.f32"))
    tdense.tofile(os.path.join(out, "ternary.dense.f32"))
    (x.astype(np.float64) @ tdense.astype(np.float64).T).astype(np.float32).tofile(
        os.path.join(out, "ternary.y.f32"))


if __name__ == "__main__":
    main()
