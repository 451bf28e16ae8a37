#!/usr/bin/python3
"""Writes the golden QZ01 shards (int8 and NF4) for fixed float32 inputs, with the codecs written
out independently in numpy float32 arithmetic. usage: make_qz_golden.py OUT_DIR"""
import math
import struct
import sys

import numpy as np

NF4_BITS = [0xBF800000, 0xBF3239B1, 0xBF066B30, 0xBECA3800, 0xBE91A24D, 0xBE3D2569,
            0xBDBA7872, 0x00000000, 0x3DA2FAFB, 0x3E24CAE4, 0x3E7C04E0, 0x3EAD040E,
            0x3EE1A4B8, 0x3F1007AB, 0x3F3913B3, 0x3F800000]
NF4 = np.array(NF4_BITS, dtype="<u4").view("<f4")


def values(n, seed):
    return np.array([math.sin((i + seed) * 0.37) * (1 + i % 7) for i in range(n)], dtype="<f4")


def absmax(block):
    return np.float32(np.max(np.abs(block))) if block.size else np.float32(0)


def int8(v):
    scales, codes = [], []
    for j in range(0, len(v), 2048):
        blk = v[j:j + 2048]
        m = absmax(blk)
        s = np.float32(127) / m if m > 0 else np.float32(0)
        prod = (s * blk).astype("<f4").astype(np.float64)
        q = np.sign(prod) * np.floor(np.abs(prod) + 0.5)  # halves away from zero
        scales.append(m)
        codes.extend(int(x) & 0xFF for x in q)
    return 2048, scales, bytes(codes)


def nearest(x):
    d = np.abs(np.float32(x) - NF4).astype("<f4")
    return int(np.argmin(d))  # first (lowest) index on ties


def nf4(v):
    scales, codes = [], bytearray((len(v) + 1) // 2)
    for j in range(0, len(v), 64):
        blk = v[j:j + 64]
        m = absmax(blk)
        s = np.float32(1) / m if m > 0 else np.float32(0)
        scales.append(m)
        for i in range(0, len(blk), 2):
            byte = nearest(s * blk[i])
            if i + 1 < len(blk):
                byte |= nearest(s * blk[i + 1]) << 4
            codes[(j + i) // 2] = byte
    return 64, scales, bytes(codes)


def record(name, shape, block, scales, codes):
    out = struct.pack("<H", len(name)) + name.encode() + struct.pack("<B", len(shape))
    out += b"".join(struct.pack("<I", d) for d in shape)
    out += struct.pack("<HI", block, len(scales)) + b"".join(struct.pack("<f", s) for s in scales)
    return out + struct.pack("<I", len(codes)) + codes


def shard(path, fmt, tensors, codec):
    body = b"QZ01" + struct.pack("<BI", fmt, len(tensors))
    for name, shape, v in tensors:
        body += record(name, shape, *codec(v))
    open(path, "wb").write(body)


def main():
    out = sys.argv[1]
    a = values(2100, 0)
    z = np.zeros(4, dtype="<f4")
    b = values(131, 5)
    with open(out + "/golden_input.f32", "wb") as f:
        f.write(a.tobytes() + b.tobytes())
    shard(out + "/golden.int8.qz", 1, [("a.weight", [3, 700], a), ("z", [4], z)], int8)
    shard(out + "/golden.nf4.qz", 2, [("b.weight", [131], b), ("z", [4], z)], nf4)


if __name__ == "__main__":
    main()
