#!/usr/bin/python3
"""Writes the numpy reference tables for the elementwise, reduction, indexing and sorting tests.

Run with Debian's interpreter: /usr/bin/python3 tensor/testdata/make_ops_fixtures.py
Outputs (committed): ops_elementwise.json, ops_reduce.json, ops_indexing.json, ops_sort.json,
ops_fft.json.

Values travel as hex of little-endian float64 so NaN and infinities survive JSON. An input is
{"dtype", "shape", "data"} plus an optional "transpose" (axes applied after building the array)
or "step" (a slice step along the last axis), which is how the tests get strided views.
"""
import json
import os

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
rng = np.random.default_rng(20261218)


def hexs(a):
    return np.ascontiguousarray(np.asarray(a, dtype=np.float64)).tobytes().hex()


def bf16_round(x):
    """float32 rounded to the nearest bfloat16 (ties to even), kept as float32."""
    f = np.asarray(x, np.float32)
    u = f.view(np.uint32).astype(np.uint64)
    s16, one, ffff = np.uint64(16), np.uint64(1), np.uint64(0xFFFF)
    r = (((u + np.uint64(0x7FFF) + ((u >> s16) & one)) >> s16) & ffff) << s16
    return r.astype(np.uint32).view(np.float32)


def rounded(x, dtype):
    if dtype == "bfloat16":
        return bf16_round(x)
    if dtype == "float16":
        return np.asarray(x, np.float16).astype(np.float32)
    if dtype == "float32":
        return np.asarray(x, np.float32)
    if dtype == "bool":
        return np.asarray(x, np.bool_)
    return np.asarray(x).astype(dtype)


class Input:
    """An input as the test will build it, and its numpy value."""

    def __init__(self, base, dtype, transpose=None, step=None):
        base = rounded(base, dtype)
        self.desc = {"dtype": dtype, "shape": list(base.shape), "data": hexs(base)}
        v = base
        if transpose is not None:
            self.desc["transpose"] = list(transpose)
            v = np.transpose(v, transpose)
        if step is not None:
            self.desc["step"] = step
            v = v[..., ::step]
        self.value = v


def inp(shape, dtype="float32", lo=-3.0, hi=3.0, **kw):
    if dtype in ("int32", "int64", "int8", "uint8", "uint32"):
        base = rng.integers(int(lo), int(hi) + 1, size=shape)
    elif dtype == "bool":
        base = rng.integers(0, 2, size=shape).astype(bool)
    else:
        base = rng.uniform(lo, hi, size=shape)
    return Input(np.asarray(base).reshape(shape), dtype, **kw)


def out_entry(v):
    v = np.asarray(v)
    return {"shape": list(v.shape), "data": hexs(v.astype(np.float64))}


def tol_for(dtype):
    return {"bfloat16": 1e-2, "float16": 2e-3}.get(dtype, 2e-6)


# --- elementwise --------------------------------------------------------------------------

def elementwise():
    cases = []

    def add(op, inputs, ref, rtol=None, atol=1e-6, params=None, out_dtype=None):
        dt = inputs[0].desc["dtype"]
        r = ref(*[i.value.astype(np.float64) if i.value.dtype.kind == "f" else i.value
                  for i in inputs])
        r = np.asarray(r)
        if out_dtype in ("bfloat16", "float16", "float32"):
            r = rounded(r.astype(np.float32), out_dtype)
        cases.append({"op": op, "inputs": [i.desc for i in inputs], "params": params or {},
                      "out": out_entry(r), "out_dtype": out_dtype,
                      "rtol": rtol if rtol is not None else tol_for(dt), "atol": atol})

    binary = {
        "add": np.add, "subtract": np.subtract, "multiply": np.multiply, "divide": np.divide,
        "maximum": np.maximum, "minimum": np.minimum,
    }
    shapes = [((3, 4), (4,)), ((2, 1, 3), (1, 4, 1)), ((), (5,)), ((4, 1), (1, 4))]
    for name, fn in binary.items():
        for sa, sb in shapes:
            add(name, [inp(sa), inp(sb)], fn, out_dtype="float32")
        # strided operands: a transposed view and a stepped slice
        add(name, [inp((4, 3), transpose=(1, 0)), inp((3, 8), step=2)], fn, out_dtype="float32")
        for dt in ("bfloat16", "float16"):
            add(name, [inp((3, 5), dt), inp((5,), dt)], fn, out_dtype=dt)
    # NaN wins in maximum / minimum
    nan_in = Input(np.array([1.0, np.nan, -2.0, np.inf]), "float32")
    other = Input(np.array([np.nan, 0.5, -3.0, 1.0]), "float32")
    add("maximum", [nan_in, other], np.maximum, out_dtype="float32")
    add("minimum", [nan_in, other], np.minimum, out_dtype="float32")

    ia = Input(np.array([7, -7, 7, -7, 0, 5, -1, 9]), "int32")
    ib = Input(np.array([2, 2, -2, -2, 3, 5, 4, -4]), "int32")
    add("floor_divide", [ia, ib], np.floor_divide, out_dtype="int32")
    add("remainder", [ia, ib], np.remainder, out_dtype="int32")
    add("power", [Input(np.array([2, -3, 5, 0, 1, 7]), "int32"),
                  Input(np.array([10, 3, 0, 2, 9, 2]), "int32")], np.power, out_dtype="int32")
    fa = inp((3, 4), lo=-5, hi=5)
    fb = Input(np.array([1.5, -2.0, 0.75, -0.5]), "float32")
    add("floor_divide", [fa, fb], np.floor_divide, out_dtype="float32")
    add("remainder", [fa, fb], np.remainder, rtol=1e-5, atol=1e-5, out_dtype="float32")
    add("power", [inp((3, 4), lo=0.1, hi=3), inp((4,), lo=-2, hi=2)], np.power, rtol=1e-5,
        out_dtype="float32")
    add("divide", [Input(np.array([1, 7, -9]), "int32"), Input(np.array([2, 2, 4]), "int32")],
        np.divide, out_dtype="float32")

    cmp_ops = {"equal": np.equal, "not_equal": np.not_equal, "less": np.less,
               "less_equal": np.less_equal, "greater": np.greater,
               "greater_equal": np.greater_equal}
    ca = Input(np.array([[1, 2, 3, np.nan], [0, -1, 2, 5]]), "float32")
    cb = Input(np.array([1, 3, 2, np.nan]), "float32")
    for name, fn in cmp_ops.items():
        add(name, [ca, cb], fn, out_dtype="bool")
        add(name, [inp((2, 3), "int32", lo=-2, hi=2), inp((3,), "int32", lo=-2, hi=2)], fn,
            out_dtype="bool")
    la, lb = inp((2, 4), "bool"), inp((4,), "bool")
    add("logical_and", [la, lb], np.logical_and, out_dtype="bool")
    add("logical_or", [la, lb], np.logical_or, out_dtype="bool")
    add("logical_not", [la], np.logical_not, out_dtype="bool")

    unary = {
        "negative": (np.negative, -3, 3), "square": (np.square, -3, 3),
        "abs": (np.abs, -3, 3), "sqrt": (np.sqrt, 0, 9), "rsqrt": (lambda x: 1 / np.sqrt(x), 0.01, 9),
        "exp": (np.exp, -80, 80), "log": (np.log, 1e-30, 1e30), "log1p": (np.log1p, -0.9, 5),
        "sigmoid": (lambda x: 1 / (1 + np.exp(-x)), -30, 30), "tanh": (np.tanh, -6, 6),
        "erf": (None, -3, 3), "sin": (np.sin, -6, 6), "cos": (np.cos, -6, 6),
        "arccos": (np.arccos, -1, 1),
    }
    import math
    for name, (fn, lo, hi) in unary.items():
        if name == "erf":
            fn = np.vectorize(math.erf)
        if name == "log":
            base = np.exp(rng.uniform(np.log(lo), np.log(hi), size=(5, 7)))
            x = Input(base, "float32")
        else:
            x = inp((5, 7), lo=lo, hi=hi)
        add(name, [x], fn, rtol=4e-6, out_dtype="float32")
        add(name, [inp((7, 5), lo=lo if name != "log" else 0.01, hi=min(hi, 50),
                       transpose=(1, 0))], fn, rtol=4e-6, out_dtype="float32")
        if name not in ("arccos",):
            add(name, [inp((4, 6), "bfloat16", lo=lo if name != "log" else 0.01,
                           hi=min(hi, 10))], fn, out_dtype="bfloat16")
            add(name, [inp((4, 6), "float16", lo=lo if name != "log" else 0.01,
                           hi=min(hi, 10))], fn, out_dtype="float16")
    # tanh and sigmoid near zero keep their relative accuracy; exp at its range ends
    add("tanh", [Input(np.array([1e-6, -3e-4, 0.3, 0.62, 0.63, -20, 0.0]), "float32")], np.tanh,
        rtol=4e-6, atol=0, out_dtype="float32")
    add("exp", [Input(np.array([-100.0, -88.0, 88.5, 89.0, 0.0, -1e-8, np.nan]), "float32")],
        np.exp, rtol=4e-6, atol=1e-42, out_dtype="float32")
    add("log", [Input(np.array([0.0, -1.0, np.inf, 1e-40, 1.0, np.nan]), "float32")], np.log,
        rtol=4e-6, atol=0, out_dtype="float32")
    add("sqrt", [Input(np.array([1, 4, 9]), "int32")], np.sqrt, out_dtype="float32")
    add("abs", [Input(np.array([-5, 3, -128]), "int32")], np.abs, out_dtype="int32")
    nanx = Input(np.array([1.0, np.nan, np.inf, -np.inf, 0.0]), "float32")
    add("isnan", [nanx], np.isnan, out_dtype="bool")
    add("isinf", [nanx], np.isinf, out_dtype="bool")

    cond = inp((3, 1), "bool")
    add("where", [cond, inp((1, 4)), inp((3, 4))], np.where, out_dtype="float32")
    add("where", [inp((2, 3), "bool"), inp((3, 2), "bfloat16", transpose=(1, 0)),
                  Input(np.array(0.5), "bfloat16")], np.where, out_dtype="bfloat16")
    add("clip", [inp((3, 4)), Input(np.array(-1.0), "float32"), Input(np.array(1.5), "float32")],
        np.clip, out_dtype="float32")
    add("clip", [inp((3, 4)), Input(np.array([-1, 0, -2, 0.5]), "float32"),
                 Input(np.array(2.0), "float32")], np.clip, out_dtype="float32")
    return cases


# --- reductions ---------------------------------------------------------------------------

def logsumexp_np(x, axis=None, keepdims=False):
    m = np.max(x, axis=axis, keepdims=True)
    m = np.where(np.isinf(m), 0, m)
    r = np.log(np.sum(np.exp(x - m), axis=axis, keepdims=True)) + m
    if not keepdims:
        r = np.squeeze(r, axis=axis) if axis is not None else r.reshape(())
    return r


def softmax_np(x, axis):
    e = np.exp(x - np.max(x, axis=axis, keepdims=True))
    return e / np.sum(e, axis=axis, keepdims=True)


def reductions():
    cases = []

    def add(op, x, ref, params, out_dtype, rtol=None, atol=1e-5):
        v = x.value.astype(np.float64) if x.value.dtype.kind == "f" else x.value
        r = np.asarray(ref(v))
        if out_dtype in ("bfloat16", "float16"):
            r = rounded(r.astype(np.float32), out_dtype)
        cases.append({"op": op, "inputs": [x.desc], "params": params, "out": out_entry(r),
                      "out_dtype": out_dtype,
                      "rtol": rtol if rtol is not None else tol_for(x.desc["dtype"]),
                      "atol": atol})

    ops = {"sum": np.sum, "mean": np.mean, "max": np.max, "min": np.min, "prod": np.prod,
           "logsumexp": logsumexp_np}
    sources = [("plain", lambda dt: inp((2, 3, 4), dt, lo=-2, hi=2)),
               ("transposed", lambda dt: inp((4, 2, 3), dt, lo=-2, hi=2, transpose=(1, 2, 0)))]
    axis_sets = [[0], [1], [2], [-1], [0, 2], [0, 1], [1, 2], None]
    for name, fn in ops.items():
        for label, make in sources:
            for axes in axis_sets:
                for keep in (False, True):
                    x = make("float32")
                    ax = None if axes is None else tuple(axes)
                    add(name, x, lambda v: fn(v, axis=ax, keepdims=keep),
                        {"axes": axes, "keepdims": keep}, "float32", rtol=1e-5)
        for dt in ("bfloat16", "float16"):
            x = inp((3, 33), dt, lo=0.5, hi=1.5)
            add(name, x, lambda v: fn(v, axis=(1,), keepdims=False),
                {"axes": [1], "keepdims": False}, dt)
    add("sum", inp((4, 5), "int32", lo=-9, hi=9), lambda v: np.sum(v, axis=0),
        {"axes": [0], "keepdims": False}, "int32", rtol=0, atol=0)
    add("sum", inp((3, 4), "bool"), lambda v: np.sum(v, axis=1, dtype=np.int32),
        {"axes": [1], "keepdims": False}, "int32", rtol=0, atol=0)
    add("mean", inp((3, 4), "int32", lo=-9, hi=9), lambda v: np.mean(v, axis=1),
        {"axes": [1], "keepdims": False}, "float32")
    # a long row exercises the vector accumulators and their tail
    add("sum", inp((2, 2053), lo=-1, hi=1), lambda v: np.sum(v, axis=1),
        {"axes": [1], "keepdims": False}, "float32", rtol=1e-5, atol=1e-4)
    add("max", Input(np.array([[1.0, np.nan, 3.0], [np.nan, 0.0, -1.0], [-np.inf, 2, 1]]),
                     "float32"),
        lambda v: np.max(v, axis=1), {"axes": [1], "keepdims": False}, "float32")

    for name, fn in (("argmax", np.argmax), ("argmin", np.argmin)):
        for label, make in sources:
            for axis in (0, 1, 2, None):
                for keep in (False, True):
                    x = make("float32")
                    add(name, x, lambda v: fn(v, axis=axis, keepdims=keep),
                        {"axis": axis, "keepdims": keep}, "uint32", rtol=0, atol=0)
        ties = Input(np.array([[1, 3, 3, 0], [2, 2, 2, 2], [np.nan, 1, np.nan, 5],
                               [0, 5, -1, -1]]), "float32")
        add(name, ties, lambda v: fn(v, axis=1), {"axis": 1, "keepdims": False}, "uint32",
            rtol=0, atol=0)
        add(name, inp((3, 40), "bfloat16"), lambda v: fn(v, axis=1),
            {"axis": 1, "keepdims": False}, "uint32", rtol=0, atol=0)

    ninf = -np.inf
    rows = np.array([[0.5, ninf, 2.0, -1.0, ninf], [ninf, ninf, 3.0, ninf, ninf],
                     [1.0, 1.0, 1.0, 1.0, 1.0]])
    for dt in ("float32", "bfloat16", "float16"):
        add("softmax", Input(rows, dt), lambda v: softmax_np(v, -1), {"axes": [-1]}, dt,
            atol=1e-6)
        add("logsumexp", Input(rows, dt), lambda v: logsumexp_np(v, axis=-1),
            {"axes": [-1], "keepdims": False}, dt)
    add("logsumexp", Input(np.full((2, 3), ninf), "float32"), lambda v: logsumexp_np(v, axis=1),
        {"axes": [1], "keepdims": False}, "float32")
    big = rng.normal(size=(3, 1000)) * 10
    add("softmax", Input(big, "float32"), lambda v: softmax_np(v, -1), {"axes": [-1]},
        "float32", rtol=1e-5, atol=1e-7)
    for axes in ([0], [1], [2], [0, 2]):
        x = inp((4, 2, 3), transpose=(1, 2, 0))
        add("softmax", x, lambda v: softmax_np(v, tuple(axes)), {"axes": axes}, "float32",
            rtol=1e-5, atol=1e-7)

    for axis in (0, 1, 2):
        for rev in (False, True):
            for incl in (True, False):
                x = inp((4, 2, 3), transpose=(1, 2, 0))

                def cs(v, axis=axis, rev=rev, incl=incl):
                    w = np.flip(v, axis) if rev else v
                    c = np.cumsum(w, axis=axis)
                    if not incl:
                        c = c - w
                    return np.flip(c, axis) if rev else c
                add("cumsum", x, cs, {"axis": axis, "reverse": rev, "inclusive": incl},
                    "float32", rtol=1e-5)
    add("cumsum", inp((3, 4), "int32", lo=-5, hi=5), lambda v: np.cumsum(v, axis=1),
        {"axis": 1, "reverse": False, "inclusive": True}, "int32", rtol=0, atol=0)

    for axes, keep in (([-1], True), ([0], False), (None, False), ([0, 1], True)):
        x = inp((3, 4), transpose=None)
        add("norm", x, lambda v: np.linalg.norm(v, axis=None if axes is None else tuple(axes),
                                                keepdims=keep),
            {"axes": axes, "keepdims": keep}, "float32", rtol=1e-5)
    add("norm", inp((2, 64), "bfloat16"), lambda v: np.linalg.norm(v, axis=-1),
        {"axes": [-1], "keepdims": False}, "bfloat16")
    return cases


# --- indexing -----------------------------------------------------------------------------

def indexing():
    cases = []

    def add(op, inputs, result, params, out_dtype):
        cases.append({"op": op, "inputs": [i.desc for i in inputs], "params": params,
                      "out": out_entry(result), "out_dtype": out_dtype, "rtol": 0, "atol": 0})

    a = Input(np.arange(24).reshape(2, 3, 4) * 1.5, "float32")
    at = Input(np.arange(24).reshape(4, 3, 2) * 1.5, "float32", transpose=(2, 1, 0))
    for src in (a, at):
        for axis in (0, 1, 2, -1):
            n = src.value.shape[axis]
            idx = np.array([[0, -1], [n - 1, -n], [1, 0]])
            add("take", [src, Input(idx, "int32")], np.take(src.value, idx, axis=axis),
                {"axis": axis}, "float32")
        idx = np.array([5, -1, 0, 23, -24])
        add("take", [src, Input(idx, "int64")], np.take(src.value, idx), {"axis": None},
            "float32")
    emb = Input(rng.uniform(-1, 1, size=(10, 6)), "bfloat16")
    ids = np.array([3, 3, 9, 0, -2])
    add("take", [emb, Input(ids, "uint32" if False else "int32")],
        np.take(emb.value, ids, axis=0), {"axis": 0}, "bfloat16")

    for src in (a, at):
        for axis in (0, 1, 2):
            shp = list(src.value.shape)
            shp[axis] = 3
            idx = rng.integers(-src.value.shape[axis], src.value.shape[axis], size=shp)
            add("take_along_axis", [src, Input(idx, "int32")],
                np.take_along_axis(src.value, idx % src.value.shape[axis], axis=axis),
                {"axis": axis}, "float32")
    # indices broadcast along the non-axis dims
    idx = np.array([[[2], [0], [-1]]])  # (1, 3, 1) with axis 2
    add("take_along_axis", [a, Input(idx, "int32")],
        np.take_along_axis(a.value, np.broadcast_to(idx % 4, (2, 3, 1)), axis=2), {"axis": 2},
        "float32")

    for axis in (0, 1, 2):
        shp = list(a.value.shape)
        shp[axis] = 2
        idx = np.stack([np.zeros(shp[:axis] + shp[axis + 1:], int),
                        np.full(shp[:axis] + shp[axis + 1:], -1)], axis=axis)
        vals = rng.uniform(-5, 5, size=shp)
        r = a.value.copy()
        np.put_along_axis(r, idx % a.value.shape[axis], vals.astype(np.float32), axis=axis)
        add("put_along_axis", [a, Input(idx, "int32"), Input(vals, "float32")], r, {"axis": axis},
            "float32")

    base = Input(np.arange(20).reshape(5, 4) * 1.0, "float32")
    sidx = np.array([1, -1, 1, 3])
    upd = rng.uniform(-5, 5, size=(4, 4)).astype(np.float32)
    r = base.value.copy()
    for k, i in enumerate(sidx):
        r[i] = upd[k]
    add("scatter", [base, Input(sidx, "int32"), Input(upd, "float32")], r, {"axis": 0}, "float32")
    r = base.value.copy()
    np.add.at(r, sidx, upd)
    add("scatter_add", [base, Input(sidx, "int32"), Input(upd, "float32")], r, {"axis": 0},
        "float32")
    # the same with updates shaped indices.shape + a.shape with the axis set to 1
    add("scatter_add", [base, Input(sidx, "int32"), Input(upd.reshape(4, 1, 4), "float32")], r,
        {"axis": 0}, "float32")
    return cases


# --- sorting ------------------------------------------------------------------------------

def sorting():
    cases = []

    def add(op, x, result, params, out_dtype):
        cases.append({"op": op, "inputs": [x.desc], "params": params, "out": out_entry(result),
                      "out_dtype": out_dtype, "rtol": 0, "atol": 0})

    ties = np.array([[3, 1, 2, 1, 3, 0, 1, 2], [5, 5, 5, 5, 5, 5, 5, 5],
                     [np.nan, 1, -np.inf, np.inf, 0, -0.0, np.nan, 1]])
    srcs = [Input(ties, "float32"), Input(ties.T.copy(), "float32", transpose=(1, 0)),
            Input(rng.integers(-3, 4, size=(3, 700)), "float32"),
            Input(rng.integers(-3, 4, size=(2, 1200)), "bfloat16"),
            Input(rng.integers(-50, 50, size=(4, 300)), "int32"),
            Input(rng.normal(size=(2, 1500)), "float32")]
    for x in srcs:
        v = x.value
        add("argsort", x, np.argsort(v, axis=-1, kind="stable"), {"axis": -1}, "uint32")
        add("sort", x, np.sort(v, axis=-1), {"axis": -1}, x.desc["dtype"])
    x = Input(rng.integers(-3, 4, size=(5, 3, 2)), "float32")
    for axis in (0, 1):
        add("argsort", x, np.argsort(x.value, axis=axis, kind="stable"), {"axis": axis}, "uint32")
        add("sort", x, np.sort(x.value, axis=axis), {"axis": axis}, "float32")
    for x, k in ((Input(rng.normal(size=(3, 50)), "float32"), 5),
                 (Input(rng.normal(size=(2, 1500)), "float32"), 40),
                 (Input(rng.integers(-2, 3, size=(2, 600)), "float32"), 17),
                 (Input(rng.normal(size=(2, 300)), "bfloat16"), 8)):
        add("topk", x, np.sort(x.value, axis=-1)[..., -k:], {"k": k}, x.desc["dtype"])
    return cases


def fft_cases():
    cases = []
    for n_in, n in ((16, None), (400, None), (12, 16), (20, 16), (1, None), (7, None),
                    (1024, None), (401, None), (130, None)):
        x = rng.normal(size=(2, n_in))
        r = np.fft.rfft(x.astype(np.float32).astype(np.float64), n=n, axis=-1)
        cases.append({"input": Input(x, "float32").desc, "n": n,
                      "real": out_entry(r.real), "imag": out_entry(r.imag),
                      "abs": out_entry(np.abs(r))})
    return cases


def main():
    for name, fn in (("ops_elementwise.json", elementwise), ("ops_reduce.json", reductions),
                     ("ops_indexing.json", indexing), ("ops_sort.json", sorting),
                     ("ops_fft.json", fft_cases)):
        with open(os.path.join(HERE, name), "w") as f:
            json.dump(fn(), f, separators=(",", ":"))
            f.write("\n")


if __name__ == "__main__":
    main()
