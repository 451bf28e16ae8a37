#!/usr/bin/python3
"""Writes a GGUF v3 file and a safetensors file with numpy, plus expect.json describing every
tensor (shape as the reader reports it, element type, data as hex), for the host-tensor readers.

usage: make_weight_files.py OUT_DIR [ALIGNMENT]
"""
import json
import struct
import sys

import numpy as np


def gguf_str(s):
    b = s.encode()
    return struct.pack("<Q", len(b)) + b


def gguf_kv(key, tag, payload):
    return gguf_str(key) + struct.pack("<I", tag) + payload


def write_gguf(path, alignment, expect):
    rng = np.random.default_rng(7)
    tensors = [
        # name, ggml type, dims (innermost first), raw bytes, quon dtype name
        ("f32", 0, [3, 2], rng.standard_normal(6).astype("<f4").tobytes(), "F32"),
        ("f16", 1, [5], rng.standard_normal(5).astype("<f2").tobytes(), "F16"),
        ("q8_0", 8, [64], rng.integers(0, 256, 68, dtype=np.uint8).tobytes(), "Q8_0"),
        ("q4_0", 2, [32, 2], rng.integers(0, 256, 36, dtype=np.uint8).tobytes(), "Q4_0"),
        ("q4_k", 12, [256], rng.integers(0, 256, 144, dtype=np.uint8).tobytes(), "Q4_K"),
        ("bf16", 30, [4], rng.integers(0, 65536, 4, dtype=np.uint16).astype("<u2").tobytes(), "BF16"),
    ]
    kvs = [
        gguf_kv("general.architecture", 8, gguf_str("llama")),
        gguf_kv("general.name", 8, gguf_str("tiny")),
        gguf_kv("llama.block_count", 4, struct.pack("<I", 2)),
        gguf_kv("llama.rope.freq_base", 6, struct.pack("<f", 10000.0)),
        gguf_kv("flag", 7, b"\x01"),
        gguf_kv("i64", 11, struct.pack("<q", -5)),
        gguf_kv("f64", 12, struct.pack("<d", 0.5)),
        gguf_kv("tokenizer.ggml.tokens", 9,
                struct.pack("<IQ", 8, 3) + gguf_str("a") + gguf_str("bb") + gguf_str("ccc")),
        gguf_kv("nested", 9, struct.pack("<IQ", 9, 2) + struct.pack("<IQ", 5, 2)
                + struct.pack("<ii", 1, 2) + struct.pack("<IQ", 5, 0)),
    ]
    if alignment != 32:
        kvs.append(gguf_kv("general.alignment", 4, struct.pack("<I", alignment)))
    infos = b""
    blobs = b""
    for name, gtype, dims, raw, dname in tensors:
        infos += gguf_str(name) + struct.pack("<I", len(dims))
        infos += b"".join(struct.pack("<Q", d) for d in dims)
        infos += struct.pack("<IQ", gtype, len(blobs))
        blobs += raw
        blobs += b"\0" * ((-len(blobs)) % alignment)
        expect[name] = {"shape": dims, "dtype": dname, "hex": raw.hex()}
    head = struct.pack("<IIQQ", 0x46554747, 3, len(tensors), len(kvs)) + b"".join(kvs) + infos
    head += b"\0" * ((-len(head)) % alignment)
    with open(path, "wb") as f:
        f.write(head + blobs)


def write_safetensors(path, expect):
    rng = np.random.default_rng(11)
    arrays = {
        "w.f32": (rng.standard_normal((2, 3)).astype("<f4"), "F32"),
        "w.f16": (rng.standard_normal((4,)).astype("<f2"), "F16"),
        "w.bf16": (rng.integers(0, 65536, (2, 2), dtype=np.uint16).astype("<u2"), "BF16"),
    }
    header = {"__metadata__": {"format": "pt"}}
    data = b""
    for name, (arr, dname) in arrays.items():
        raw = arr.tobytes()
        header[name] = {"dtype": dname, "shape": list(arr.shape),
                        "data_offsets": [len(data), len(data) + len(raw)]}
        data += raw
        expect[name] = {"shape": list(arr.shape), "dtype": dname, "hex": raw.hex()}
    text = json.dumps(header).encode()
    text += b" " * ((-len(text)) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text + data)


def main():
    out = sys.argv[1]
    alignment = int(sys.argv[2]) if len(sys.argv) > 2 else 32
    gguf, st = {}, {}
    write_gguf(out + "/tiny.gguf", alignment, gguf)
    write_safetensors(out + "/tiny.safetensors", st)
    with open(out + "/expect.json", "w") as f:
        json.dump({"gguf": gguf, "safetensors": st}, f)


if __name__ == "__main__":
    main()
