#!/usr/bin/python3
"""Writes the rows of every expert of stacked tensors, read from a safetensors shard with numpy:
for each named tensor in turn, expert 0, 1, ... of its leading axis, as raw little-endian bytes,
one after the other into OUT.

usage: expert_rows.py SHARD OUT NAME...
"""
import json
import struct
import sys

import numpy as np

DTYPES = {"U8": "u1", "I8": "i1", "U16": "<u2", "I16": "<i2", "F16": "<f2", "BF16": "<u2",
          "U32": "<u4", "I32": "<i4", "F32": "<f4", "U64": "<u8", "I64": "<i8", "F64": "<f8"}


def main():
    shard, out, names = sys.argv[1], sys.argv[2], sys.argv[3:]
    with open(shard, "rb") as f:
        n = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(n))
    with open(out, "wb") as o:
        for name in names:
            t = header[name]
            begin, end = t["data_offsets"]
            dt = np.dtype(DTYPES[t["dtype"]])
            count = (end - begin) // dt.itemsize
            a = np.fromfile(shard, dtype=dt, count=count, offset=8 + n + begin)
            a = a.reshape(t["shape"])
            for e in range(a.shape[0]):
                o.write(np.ascontiguousarray(a[e]).tobytes())


if __name__ == "__main__":
    main()
