#!/usr/bin/python3
"""Writes the numpy reference fixtures the tensor tests read.

Run with Debian's interpreter: /usr/bin/python3 tensor/testdata/make_fixtures.py
Outputs (committed): conversions.json, promotion.json, views.json,
numpy_unpadded.safetensors and numpy_unpadded.json.
"""
import json
import os
import struct

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
rng = np.random.default_rng(1234)

NAMES = ["bool", "uint8", "uint16", "uint32", "uint64", "int8", "int16", "int32", "int64",
         "float16", "float32", "float64", "bfloat16", "complex64"]


def hexs(a):
    return np.ascontiguousarray(a).tobytes().hex()


def bf16_bits(f32):
    """Round-to-nearest-even float32 -> bfloat16, NaN kept quiet (numpy has no bfloat16)."""
    u = f32.view(np.uint32).astype(np.uint64)
    nan = (u & 0x7FFFFFFF) > 0x7F800000
    r = ((u + 0x7FFF + ((u >> 16) & 1)) >> 16) & 0xFFFF
    q = ((u >> 16) | 0x40) & 0xFFFF
    return np.where(nan, q, r).astype(np.uint16)


def conversions():
    cases = []

    def add(name, src, dst_dtype, dst=None):
        src = np.asarray(src)
        out = src.astype(dst_dtype) if dst is None else dst
        cases.append({"name": name, "from": str(src.dtype) if src.dtype != np.bool_ else "bool",
                      "to": dst_dtype if isinstance(dst_dtype, str) else np.dtype(dst_dtype).name,
                      "n": int(src.size), "src": hexs(src), "dst": hexs(out)})

    eps16 = 2.0 ** -11
    special = np.array([0.0, -0.0, 1.0, -1.0, 1 + eps16, 1 + 3 * eps16, 1 + eps16 * 1.0001,
                        65504.0, 65519.99, 65520.0, 1e6, -1e6, np.inf, -np.inf, np.nan,
                        2.0 ** -14, 2.0 ** -24, 2.0 ** -25, 2.0 ** -25 * 1.5, 2.0 ** -26,
                        3 * 2.0 ** -25, 0.1, 1 / 3, 2049.0, 2051.0, -2.5e-8],
                       dtype=np.float32)
    rand = np.concatenate([
        rng.standard_normal(200).astype(np.float32) * 100,
        (rng.standard_normal(100) * 1e-5).astype(np.float32),
        rng.uniform(-70000, 70000, 50).astype(np.float32),
    ])
    f32 = np.concatenate([special, rand]).astype(np.float32)
    add("f32_to_f16", f32, "float16")
    add("f64_to_f16", np.concatenate([special.astype(np.float64),
                                      np.array([1 + eps16 + 2.0 ** -40, 1 + eps16 - 2.0 ** -40]),
                                      rng.standard_normal(100) * 50]), "float16")
    halves = np.arange(0, 65536, 41, dtype=np.uint16).view(np.float16)
    add("f16_to_f32", halves, "float32")
    add("f16_to_f64", halves, "float64")
    bf_special = np.concatenate([f32, np.array([1 + 2.0 ** -8, 1 + 3 * 2.0 ** -8, 3.4e38],
                                               dtype=np.float32)])
    add("f32_to_bf16", bf_special, "bfloat16", bf16_bits(bf_special))
    bfb = np.arange(0, 65536, 43, dtype=np.uint32).astype(np.uint32)
    add("bf16_to_f32", bfb.astype(np.uint16), "float32",
        (bfb << 16).astype(np.uint32).view(np.float32))
    cases[-1]["from"] = "bfloat16"
    ints = np.array([0, 1, -1, 127, 128, -129, 255, 256, 32767, -32768, 65535, 2 ** 31 - 1,
                     -2 ** 31, 16777217, 16777219, 123456789], dtype=np.int64)
    for t in ["int8", "uint8", "int16", "uint16", "int32", "uint32", "float32", "float16",
              "float64", "bool"]:
        add("i64_to_" + t, ints, t)
    add("i32_to_f32", ints.astype(np.int32), "float32")
    add("u8_to_i8", np.arange(0, 256, 3, dtype=np.uint8), "int8")
    inrange = np.array([0.0, -0.0, 0.5, -0.5, 1.9, -1.9, 3.7, -3.7, 100.99, -100.99, 126.9],
                       dtype=np.float32)
    for t in ["int8", "int32", "int64", "uint8", "uint32"]:
        vals = inrange if not t.startswith("u") else np.abs(inrange)
        add("f32_to_" + t, vals, t)
    add("f32_to_bool", np.array([0.0, -0.0, 1.0, np.nan, -np.inf, 1e-30], dtype=np.float32), "bool")
    add("bool_to_f32", np.array([True, False, True]), "float32")
    add("f32_to_c64", special[:12], "complex64")
    add("c64_real_to_f32", (special[:8] + 0j).astype(np.complex64), "float32")
    return cases


def promotion():
    names = [n for n in NAMES if n != "bfloat16"]
    cells = []
    for a in names:
        for b in names:
            r = np.promote_types(a, b).name
            cells.append([a, b, r])
    return cells


def views():
    cases = []

    def base(shape):
        return np.arange(int(np.prod(shape)), dtype=np.float32).reshape(shape)

    def add(op, shape, params, out, transpose_input=None):
        cases.append({"op": op, "shape": list(shape), "transpose_input": transpose_input,
                      "params": params, "out_shape": list(out.shape),
                      "out": [float(v) for v in np.ascontiguousarray(out).ravel()]})

    for (shape, start, stop, step) in [
        ((4, 5), [1, 0], [3, 5], [1, 2]),
        ((4, 5), [-1, 4], [-5, -6], [-1, -2]),
        ((3, 4, 5), [0, 1, 2], [3, 3, 5], [2, 1, 3]),
        ((6,), [10], [20], [1]),
        ((6,), [-100], [100], [4]),
        ((6,), [5], [-100], [-2]),
        ((2, 3), [1, 3], [0, 1], [1, 1]),
    ]:
        x = base(shape)
        sl = tuple(slice(a, b, c) for a, b, c in zip(start, stop, step))
        add("slice", shape, {"start": start, "stop": stop, "strides": step}, x[sl])
    for shape, axes in [((2, 3, 4), [2, 0, 1]), ((2, 3, 4), [1, 0, 2]), ((5, 1), [1, 0])]:
        add("transpose", shape, {"axes": axes}, np.transpose(base(shape), axes))
    add("swapaxes", (2, 3, 4), {"a": 0, "b": 2}, np.swapaxes(base((2, 3, 4)), 0, 2))
    for shape, new, tr in [((2, 3, 4), [6, 4], None), ((2, 3, 4), [4, 6], None),
                           ((3, 4), [2, 6], [1, 0]), ((2, 3, 4), [3, 8], [1, 0, 2]),
                           ((2, 3, 4), [-1, 2], [2, 1, 0]), ((1, 3, 1, 4), [3, 4], None)]:
        x = base(shape)
        if tr is not None:
            x = np.transpose(x, tr)
        add("reshape", shape, {"shape": new}, x.reshape(new), tr)
    for shape, new in [((3, 1), [2, 3, 4]), ((1,), [5]), ((4,), [2, 3, 4]), ((2, 1, 3), [2, 5, 3])]:
        add("broadcast_to", shape, {"shape": new}, np.broadcast_to(base(shape), new))
    for shape, new, st, off in [((12,), [3, 4], [4, 1], 0), ((12,), [4, 3], [1, 4], 0),
                                ((12,), [3, 3], [3, 1], 3), ((4, 3), [5, 2], [2, 1], 1),
                                ((10,), [3, 4], [1, 1], 2), ((6,), [2, 3], [0, 2], 1)]:
        x = base(shape).ravel()
        v = np.lib.stride_tricks.as_strided(x[off:], shape=new, strides=[s * 4 for s in st])
        add("as_strided", shape, {"shape": new, "strides": st, "offset": off}, v)
    for shapes, axis in [([(2, 3), (4, 3)], 0), ([(2, 3), (2, 1), (2, 2)], 1),
                         ([(1, 2, 3, 2), (1, 2, 1, 2)], 2), ([(2, 2, 2), (2, 2, 3)], -1)]:
        arrs = [base(s) + 100 * i for i, s in enumerate(shapes)]
        add("concatenate", shapes[0], {"shapes": [list(s) for s in shapes], "axis": axis},
            np.concatenate(arrs, axis))
    for shape, ind, axis in [((6, 2), [2, 5], 0), ((3, 7), [-2], 1), ((4, 3), [1, 1, 9], 0)]:
        parts = np.split(base(shape), ind, axis)
        add("split", shape, {"indices": ind, "axis": axis}, np.concatenate([p.ravel() for p in parts]))
        cases[-1]["part_shapes"] = [list(p.shape) for p in parts]
    for shape, axis in [((2, 3), 0), ((2, 3), 2), ((2, 3), -1)]:
        arrs = [base(shape) + 100 * i for i in range(3)]
        add("stack", shape, {"axis": axis, "count": 3}, np.stack(arrs, axis))
    for shape, r, axis in [((2, 3), 2, 0), ((2, 3), 3, 1), ((1, 2, 2, 2), 2, 1), ((2, 2), 0, 1)]:
        add("repeat", shape, {"repeats": r, "axis": axis}, np.repeat(base(shape), r, axis))
    for shape, reps in [((2, 3), [2, 1]), ((2, 3), [2]), ((3,), [2, 2]), ((2, 2), [1, 3])]:
        add("tile", shape, {"reps": reps}, np.tile(base(shape), reps))
    return cases


def unpadded_safetensors():
    # Offsets chosen so the float tensors start misaligned, and a header left unpadded.
    tensors = [("bytes", np.arange(5, dtype=np.uint8)),
               ("weight", (np.arange(6, dtype=np.float32) * 0.5 - 1).reshape(2, 3)),
               ("halves", np.array([1.5, -2.25, 65504], dtype=np.float16)),
               ("ids", np.array([-7, 9, 30000], dtype=np.int16)),
               ("wide", np.array([np.pi, -1e300], dtype=np.float64))]
    header = {"__metadata__": {"format": "np", "note": "unpadded \u00e9"}}
    data = b""
    for name, a in tensors:
        b = a.tobytes()
        header[name] = {"dtype": {"uint8": "U8", "float32": "F32", "float16": "F16",
                                  "int16": "I16", "float64": "F64"}[a.dtype.name],
                        "shape": list(a.shape), "data_offsets": [len(data), len(data) + len(b)]}
        data += b
    h = json.dumps(header, separators=(",", ":"), ensure_ascii=True).encode()
    assert (8 + len(h)) % 8 != 0
    with open(os.path.join(HERE, "numpy_unpadded.safetensors"), "wb") as f:
        f.write(struct.pack("<Q", len(h)) + h + data)
    expect = {name: {"shape": list(a.shape), "values": [float(v) for v in a.ravel()]}
              for name, a in tensors}
    with open(os.path.join(HERE, "numpy_unpadded.json"), "w") as f:
        json.dump(expect, f, indent=1, sort_keys=True)


def main():
    for name, obj in [("conversions.json", conversions()), ("promotion.json", promotion()),
                      ("views.json", views())]:
        with open(os.path.join(HERE, name), "w") as f:
            json.dump(obj, f, separators=(",", ":"))
            f.write("\n")
    unpadded_safetensors()


if __name__ == "__main__":
    main()
