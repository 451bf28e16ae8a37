#!/usr/bin/python3
"""Independent reader of a split directory: opens every group shard with struct and json only,
checks its layout (exact header length, no padding, offsets back to back up to the end of the
file, a marker beside it) and compares every tensor's bytes and values with the source checkpoint
named by its index. Prints one line per shard, "<file> <tensor> <tensor> ...", and exits 1 with a
message on the first fault.

usage: read_group_shards.py SOURCE_DIR SPLIT_DIR
"""
import json
import os
import struct
import sys

import numpy as np

DTYPES = {"F32": "<f4", "F16": "<f2", "BF16": "<u2", "U32": "<u4", "U8": "u1", "I32": "<i4"}


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    (n,) = struct.unpack("<Q", data[:8])
    text = data[8:8 + n]
    header = json.loads(text)
    return data, n, text, header


def fail(msg):
    print(msg)
    sys.exit(1)


def main():
    src, split = sys.argv[1], sys.argv[2]
    with open(os.path.join(src, "model.safetensors.index.json")) as f:
        weight_map = json.load(f)["weight_map"]
    sources = {fn: read(os.path.join(src, fn)) for fn in set(weight_map.values())}
    seen = set()
    for fn in sorted(os.listdir(split)):
        if not fn.endswith(".safetensors"):
            continue
        path = os.path.join(split, fn)
        if not os.path.exists(path + ".done"):
            fail("no marker for " + fn)
        data, n, text, header = read(path)
        if text != text.rstrip(b" ") or b" " in text:
            fail("white space in the header of " + fn)
        if list(header)[-1] != "__metadata__" or header["__metadata__"] != {"format": "pt"}:
            fail("metadata not last in " + fn)
        names = [k for k in header if k != "__metadata__"]
        pos = 0
        for name in names:
            t = header[name]
            b, e = t["data_offsets"]
            if b != pos:
                fail("gap before %s in %s" % (name, fn))
            pos = e
            s_data, s_n, _, s_header = sources[weight_map[name]]
            st = s_header[name]
            if st["dtype"] != t["dtype"] or st["shape"] != t["shape"]:
                fail("dtype or shape of %s changed" % name)
            sb, se = st["data_offsets"]
            mine = data[8 + n + b:8 + n + e]
            theirs = s_data[8 + s_n + sb:8 + s_n + se]
            if mine != theirs:
                fail("bytes of %s differ" % name)
            dt = DTYPES[t["dtype"]]
            a = np.frombuffer(mine, dtype=dt).reshape(t["shape"])
            if not np.array_equal(a, np.frombuffer(theirs, dtype=dt).reshape(st["shape"]),
                                  equal_nan=a.dtype.kind == "f"):
                fail("values of %s differ" % name)
            if name in seen:
                fail("%s in two shards" % name)
            seen.add(name)
        if 8 + n + pos != len(data):
            fail("%s is %d bytes, its header says %d" % (fn, len(data), 8 + n + pos))
        print(fn, " ".join(names))
    missing = set(weight_map) - seen
    if missing:
        fail("%d tensors in no shard, such as %s" % (len(missing), min(missing)))


if __name__ == "__main__":
    main()
