#!/usr/bin/python3
"""Breaks a checkpoint written by the generators of this folder in place, as damaged or
mis-converted downloads are broken, for the load-time checks to refuse.

usage: break_checkpoint.py DIR drop REGEX           (remove every tensor whose name matches)
       break_checkpoint.py DIR unquantise REGEX     (replace each matching packed stack, words
                                                    with scales and biases, by one float32
                                                    tensor [experts, out, in] of zeros)
       break_checkpoint.py DIR config KEY JSON      (set a top-level key of config.json)
"""
import json
import os
import re
import struct
import sys

import numpy as np

DTYPES = {"F32": np.float32, "F16": np.float16, "BF16": np.uint16, "U32": np.uint32,
          "I32": np.int32, "U8": np.uint8}


def read(path):
    with open(path, "rb") as f:
        n = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(n))
        data = f.read()
    meta = header.pop("__metadata__", None)
    tensors = {}
    for name, info in header.items():
        b, e = info["data_offsets"]
        tensors[name] = (info["dtype"], info["shape"], data[b:e])
    return meta, tensors


def write(path, meta, tensors):
    header, blobs, offset = {}, [], 0
    if meta is not None:
        header["__metadata__"] = meta
    for name in sorted(tensors):
        dtype, shape, raw = tensors[name]
        header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [offset, offset + len(raw)]}
        blobs.append(raw)
        offset += len(raw)
    text = json.dumps(header).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for raw in blobs:
            f.write(raw)


def shards(model):
    return sorted(n for n in os.listdir(model) if n.endswith(".safetensors"))


def edit_tensors(model, change):
    index_path = os.path.join(model, "model.safetensors.index.json")
    index = None
    if os.path.exists(index_path):
        with open(index_path) as f:
            index = json.load(f)
    for shard in shards(model):
        path = os.path.join(model, shard)
        meta, tensors = read(path)
        tensors = change(tensors)
        write(path, meta, tensors)
        if index is not None:
            wm = index["weight_map"]
            for name in [n for n, s in wm.items() if s == shard and n not in tensors]:
                del wm[name]
            for name in tensors:
                wm[name] = shard
    if index is not None:
        with open(index_path, "w") as f:
            json.dump(index, f, indent=2)


def drop(model, pattern):
    rx = re.compile(pattern)
    edit_tensors(model, lambda t: {n: v for n, v in t.items() if not rx.search(n)})


def unquantise(model, pattern):
    rx = re.compile(pattern)

    def change(tensors):
        out = {}
        for name, value in tensors.items():
            stem, _, suffix = name.rpartition(".")
            if not rx.search(name) or suffix not in ("weight", "scales", "biases"):
                out[name] = value
                continue
            if suffix != "weight":
                continue
            dtype, shape, _ = value
            # 4-bit words: eight features a word.
            dense = shape[:-1] + [shape[-1] * 8]
            out[name] = ("F32", dense, np.zeros(dense, np.float32).tobytes())
        return out

    edit_tensors(model, change)


def set_config(model, key, value):
    path = os.path.join(model, "config.json")
    with open(path) as f:
        cfg = json.load(f)
    cfg[key] = json.loads(value)
    with open(path, "w") as f:
        json.dump(cfg, f, indent=2)


def main():
    model, op = sys.argv[1], sys.argv[2]
    if op == "drop":
        drop(model, sys.argv[3])
    elif op == "unquantise":
        unquantise(model, sys.argv[3])
    elif op == "config":
        set_config(model, sys.argv[3], sys.argv[4])
    else:
        raise SystemExit("unknown operation " + op)


if __name__ == "__main__":
    main()
