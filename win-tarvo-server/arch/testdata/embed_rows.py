#!/usr/bin/python3
"""Rows of a hybrid checkpoint's embedding table, expanded with numpy from the stored files.

usage: embed_rows.py MODEL_DIR ID[,ID...]

Prints one line of JSON: {"dtype": "F32" | "BF16", "rows": [[bit pattern, ...], ...]}, each
value the 32-bit pattern of the float32 holding the row's element (a bf16 result widened).
A packed table is read as the checkpoint's quantisation object says (a per-tensor entry first),
element = scale * code + bias rounded to float32 at each step, then to the scales' type.
"""
import json
import os
import sys

import numpy as np

BASE = "language_model.model.embed_tokens"


def read_tensor(model_dir, name):
    with open(os.path.join(model_dir, "model.safetensors.index.json")) as f:
        shard = json.load(f)["weight_map"][name]
    with open(os.path.join(model_dir, shard), "rb") as f:
        n = int.from_bytes(f.read(8), "little")
        header = json.loads(f.read(n))
        body = f.read()
    e = header[name]
    a, b = e["data_offsets"]
    raw = body[a:b]
    if e["dtype"] == "F32":
        v = np.frombuffer(raw, np.float32)
    elif e["dtype"] == "BF16":
        v = (np.frombuffer(raw, np.uint16).astype(np.uint32) << 16).view(np.float32)
    elif e["dtype"] == "U32":
        v = np.frombuffer(raw, np.uint32)
    else:
        raise SystemExit("unexpected dtype " + e["dtype"])
    return v.reshape(e["shape"]), e["dtype"]


def to_bf16(a):
    u = np.ascontiguousarray(a, np.float32).view(np.uint32).astype(np.uint64)
    r = ((u + 0x7FFF + ((u >> 16) & 1)) >> 16) & 0xFFFF
    return (r.astype(np.uint32) << 16).view(np.float32)


def main(argv):
    model_dir, ids = argv[1], [int(x) for x in argv[2].split(",")]
    with open(os.path.join(model_dir, "config.json")) as f:
        cfg = json.load(f)
    with open(os.path.join(model_dir, "model.safetensors.index.json")) as f:
        names = json.load(f)["weight_map"]
    w, wdt = read_tensor(model_dir, BASE + ".weight")
    if BASE + ".scales" not in names:
        rows, dtype = w[ids].astype(np.float32), wdt
    else:
        q = cfg.get("quantization") or cfg.get("quantization_config") or {}
        entry = q.get(BASE) if isinstance(q.get(BASE), dict) else q
        bits, group = entry["bits"], entry.get("group_size", q.get("group_size", 64))
        scales, dtype = read_tensor(model_dir, BASE + ".scales")
        biases = None
        if BASE + ".biases" in names:
            biases, _ = read_tensor(model_dir, BASE + ".biases")
        words = w[ids].astype(np.uint64)
        stream = ((words[:, :, None] >> np.arange(32, dtype=np.uint64)) & 1).reshape(len(ids), -1)
        k = stream.shape[1] // bits
        codes = (stream.reshape(len(ids), k, bits) << np.arange(bits, dtype=np.uint64)).sum(-1)
        s = np.repeat(scales[ids].astype(np.float32), group, axis=1)
        b = np.zeros_like(s) if biases is None else np.repeat(
            biases[ids].astype(np.float32), group, axis=1)
        rows = (codes.astype(np.float32) * s).astype(np.float32) + b
        rows = rows.astype(np.float32)
        if dtype == "BF16":
            rows = to_bf16(rows)
    bits_out = np.ascontiguousarray(rows, np.float32).view(np.uint32)
    print(json.dumps({"dtype": dtype, "rows": bits_out.tolist()}))


if __name__ == "__main__":
    main(sys.argv)
