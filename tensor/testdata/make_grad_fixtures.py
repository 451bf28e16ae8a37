#!/usr/bin/python3
"""Writes the torch.autograd reference table of the gradient tests.

Run with Debian's interpreter: /usr/bin/python3 tensor/testdata/make_grad_fixtures.py
Output (committed): grad_table.json.

Every case is a function of a few inputs; the loss is sum(f(inputs) * R) with R a fixed random
array of the output's shape. For each input dtype (float32, and bfloat16 with the inputs rounded
to it) the table holds the inputs as those values and the loss's gradients with respect to the
listed inputs, computed by torch in float64. Values travel as hex of little-endian float64.
"""
import json
import math
import os

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
rng = np.random.default_rng(20261228)
T = torch


def hexs(a):
    return np.ascontiguousarray(np.asarray(a, dtype=np.float64)).tobytes().hex()


def bf16_round(x):
    f = np.asarray(x, np.float32)
    u = f.view(np.uint32).astype(np.uint64)
    s16, one, ffff = np.uint64(16), np.uint64(1), np.uint64(0xFFFF)
    r = (((u + np.uint64(0x7FFF) + ((u >> s16) & one)) >> s16) & ffff) << s16
    return r.astype(np.uint32).view(np.float32)


def data(shape, kind):
    n = int(np.prod(shape)) if shape else 1
    if kind == "any":
        v = rng.standard_normal(n)
    elif kind == "pos":
        v = rng.uniform(0.5, 2.0, n)
    elif kind == "nz":  # away from zero (abs, sign changes) and without ties
        v = rng.uniform(0.3, 1.5, n) * rng.choice([-1.0, 1.0], n)
    elif kind == "unit":  # inside (-1, 1), away from the ends
        v = rng.uniform(-0.8, 0.8, n)
    elif kind == "q4":
        # Values on a 4-bit grid, step 1/8 from -1, with codes 0 and 15 in every group of 32,
        # so quantisation with group 32 gives them back exactly.
        q = rng.integers(0, 16, n)
        q = q.reshape(-1, 32)
        q[:, 0] = 0
        q[:, 1] = 15
        v = 0.125 * q.reshape(-1).astype(np.float64) - 1.0
    elif kind.startswith("int"):
        hi = int(kind[3:])
        v = rng.integers(-hi if hi > 0 else 0, abs(hi), n).astype(np.float64)
        return v.reshape(shape)
    elif kind.startswith("idx"):
        hi = int(kind[3:])
        return rng.integers(0, hi, n).astype(np.float64).reshape(shape)
    else:
        raise ValueError(kind)
    return np.asarray(v, np.float32).astype(np.float64).reshape(shape)


def rope_ref(x, dims, trad, base, scale, offset):
    L = x.shape[-2]
    half = dims // 2
    inv = T.tensor([base ** (-(2.0 * i) / dims) for i in range(half)], dtype=x.dtype)
    pos = (offset + T.arange(L, dtype=x.dtype)) * scale
    ang = pos[:, None] * inv[None, :]
    c, s = T.cos(ang), T.sin(ang)
    if trad:
        x1, x2 = x[..., 0:dims:2], x[..., 1:dims:2]
        r1, r2 = x1 * c - x2 * s, x1 * s + x2 * c
        rot = T.stack([r1, r2], -1).reshape(*x.shape[:-1], dims)
    else:
        x1, x2 = x[..., :half], x[..., half:dims]
        rot = T.cat([x1 * c - x2 * s, x1 * s + x2 * c], -1)
    return T.cat([rot, x[..., dims:]], -1)


def attention_ref(q, k, v, scale, mode, mask=None):
    G = q.shape[1] // k.shape[1]
    k = k.repeat_interleave(G, 1)
    v = v.repeat_interleave(G, 1)
    s = (q * scale) @ k.transpose(-1, -2)
    Lq, Lk = q.shape[2], k.shape[2]
    if mode == "causal":
        i = T.arange(Lq)[:, None]
        j = T.arange(Lk)[None, :]
        s = s.masked_fill(j > i + Lk - Lq, -math.inf)
    elif mode == "add":
        s = s + mask
    return T.softmax(s, -1) @ v


def conv1d_ref(x, w, stride, pad, dil, groups):
    return T.nn.functional.conv1d(x.transpose(1, 2), w.transpose(1, 2), stride=stride,
                                  padding=pad, dilation=dil, groups=groups).transpose(1, 2)



def gather_mm_ref(a, b, lhs, rhs):
    return a[lhs] @ b[rhs]



# name: (inputs [(shape, kind)], argnums, torch function, f64 on our side)
CASES = {
    "add": ([((3, 4), "any"), ((4,), "any")], [0, 1], lambda a, b: a + b, True),
    "subtract": ([((3, 4), "any"), ((3, 1), "any")], [0, 1], lambda a, b: a - b, True),
    "multiply": ([((2, 3), "any"), ((2, 3), "any")], [0, 1], lambda a, b: a * b, True),
    "divide": ([((2, 3), "any"), ((2, 3), "pos")], [0, 1], lambda a, b: a / b, True),
    "negative": ([((2, 3), "any")], [0], lambda a: -a, True),
    "square": ([((2, 3), "any")], [0], lambda a: a * a, True),
    "sqrt": ([((2, 3), "pos")], [0], T.sqrt, True),
    "rsqrt": ([((2, 3), "pos")], [0], T.rsqrt, True),
    "exp": ([((2, 3), "any")], [0], T.exp, True),
    "log": ([((2, 3), "pos")], [0], T.log, True),
    "log1p": ([((2, 3), "pos")], [0], T.log1p, True),
    "sigmoid": ([((2, 3), "any")], [0], T.sigmoid, True),
    "tanh": ([((2, 3), "any")], [0], T.tanh, True),
    "abs": ([((2, 3), "nz")], [0], T.abs, True),
    "power": ([((2, 3), "pos"), ((2, 3), "any")], [0, 1], T.pow, True),
    "maximum": ([((2, 3), "nz"), ((2, 3), "nz")], [0, 1], T.maximum, True),
    "minimum": ([((2, 3), "nz"), ((2, 3), "nz")], [0, 1], T.minimum, True),
    "clip": ([((2, 4), "nz")], [0], lambda a: T.clamp(a, -0.7, 0.7), True),
    "where": ([((2, 3), "nz"), ((2, 3), "any"), ((3,), "any")], [1, 2],
              lambda c, x, y: T.where(c > 0, x, y), True),
    "astype": ([((2, 3), "any")], [0], lambda a: a * a, True),
    "silu_gate": ([((2, 4), "any"), ((2, 4), "any")], [0, 1],
                  lambda g, u: g * T.sigmoid(g) * u, False),
    "reshape": ([((2, 6), "any")], [0], lambda a: a.reshape(3, 4) * T.arange(4.0), True),
    "transpose": ([((2, 3, 4), "any")], [0], lambda a: a.permute(2, 0, 1), True),
    "swapaxes": ([((2, 3, 4), "any")], [0], lambda a: a.transpose(0, 2), True),
    "expand_squeeze": ([((2, 1, 3), "any")], [0], lambda a: a.squeeze(1).unsqueeze(0), True),
    "flatten": ([((2, 3, 2), "any")], [0], lambda a: a.flatten(1), True),
    "broadcast_to": ([((3, 1), "any")], [0], lambda a: a.expand(2, 3, 4), True),
    "slice": ([((5, 6), "any")], [0], lambda a: a[1:4:2, 0:6:3], True),
    "concatenate": ([((2, 3), "any"), ((2, 2), "any")], [0, 1], lambda a, b: T.cat([a, b], 1),
                    True),
    "concatenate_append": ([((1, 3, 4), "any"), ((1, 2, 4), "any")], [0, 1],
                           lambda a, b: T.cat([a, b], 1), True),
    "stack": ([((2, 3), "any"), ((2, 3), "any")], [0, 1], lambda a, b: T.stack([a, b], 1), True),
    "split": ([((2, 6), "any")], [0], lambda a: T.cat([a[:, 4:6], a[:, 0:2]], 1), True),
    "repeat": ([((2, 3), "any")], [0], lambda a: a.repeat_interleave(2, 1), True),
    "tile": ([((2, 3), "any")], [0], lambda a: a.repeat(2, 2), True),
    "take": ([((5, 3), "any"), ((4,), "int5")], [0], lambda a, i: a[i.long() % 5], True),
    "take_axis1": ([((2, 5), "any"), ((2, 2), "idx5")], [0],
                   lambda a, i: a[:, i.long()], True),
    "take_along_axis": ([((3, 5), "any"), ((3, 2), "idx5")], [0],
                        lambda a, i: T.gather(a, 1, i.long()), True),
    "sum": ([((3, 4), "any")], [0], lambda a: a.sum(1), True),
    "mean": ([((3, 4), "any")], [0], lambda a: a.mean((0, 1), keepdim=True), True),
    "max": ([((3, 4), "any")], [0], lambda a: a.amax(1), True),
    "logsumexp": ([((3, 4), "any")], [0], lambda a: T.logsumexp(a, 1), True),
    "logsumexp_axis0": ([((3, 4), "any")], [0], lambda a: T.logsumexp(a, 0), True),
    "softmax": ([((3, 4), "any")], [0], lambda a: T.softmax(a, 1), True),
    "softmax_axis0": ([((3, 4), "any")], [0], lambda a: T.softmax(a, 0), True),
    "cumsum": ([((3, 4), "any")], [0], lambda a: T.cumsum(a, 1), True),
    "cumsum_reverse": ([((3, 4), "any")], [0], lambda a: T.cumsum(a.flip(1), 1).flip(1), True),
    "matmul": ([((2, 3, 4), "any"), ((4, 5), "any")], [0, 1], lambda a, b: a @ b, True),
    "addmm": ([((5,), "any"), ((3, 4), "any"), ((4, 5), "any")], [0, 1, 2],
              lambda c, a, b: 0.5 * (a @ b) + 2.0 * c, True),
    "gather_mm": ([((3, 2, 4), "any"), ((4, 4, 3), "any"), ((5,), "idx3"), ((5,), "idx4")],
                  [0, 1], lambda a, b, l, r: gather_mm_ref(a, b, l.long(), r.long()), True),
    "quantized_matmul": ([((2, 3, 64), "any"), ((5, 64), "q4")], [0],
                         lambda x, w: x @ w.T, False),
    "gather_qmm": ([((3, 1, 64), "any"), ((4, 5, 64), "q4"), ((6,), "idx3"), ((6,), "idx4")],
                   [0], lambda x, w, l, r: x[l.long()] @ w[r.long()].transpose(-1, -2), False),
    "rms_norm": ([((3, 8), "any"), ((8,), "any")], [0, 1],
                 lambda x, w: x * T.rsqrt((x * x).mean(-1, keepdim=True) + 1e-5) * w, False),
    "add_rms_norm": ([((3, 8), "any"), ((3, 8), "any"), ((8,), "any")], [0, 1, 2],
                     lambda a, b, w: T.cat([a + b, (a + b) * T.rsqrt(
                         ((a + b) ** 2).mean(-1, keepdim=True) + 1e-5) * w], -1), False),
    "quantized_matmul_group": ([((2, 64), "any"), ((5, 64), "q4"), ((3, 64), "q4")], [0],
                               lambda x, w1, w2: T.cat([x @ w1.T, x @ w2.T], -1), False),
    "layer_norm": ([((3, 8), "any"), ((8,), "any"), ((8,), "any")], [0, 1, 2],
                   lambda x, w, b: T.nn.functional.layer_norm(x, (8,), w, b, 1e-5), False),
    "rope": ([((1, 2, 4, 8), "any")], [0], lambda x: rope_ref(x, 8, False, 10000.0, 1.0, 3),
             False),
    "rope_traditional": ([((1, 2, 3, 6), "any")], [0],
                         lambda x: rope_ref(x, 4, True, 10000.0, 0.5, 1), False),
    "attention": ([((1, 2, 3, 4), "any"), ((1, 2, 5, 4), "any"), ((1, 2, 5, 4), "any")],
                  [0, 1, 2], lambda q, k, v: attention_ref(q, k, v, 0.5, "none"), False),
    "attention_causal": ([((1, 2, 3, 4), "any"), ((1, 2, 5, 4), "any"), ((1, 2, 5, 4), "any")],
                         [0, 1, 2], lambda q, k, v: attention_ref(q, k, v, 0.5, "causal"),
                         False),
    "attention_additive": ([((1, 2, 3, 4), "any"), ((1, 2, 5, 4), "any"),
                            ((1, 2, 5, 4), "any"), ((3, 5), "any")], [0, 1, 2],
                           lambda q, k, v, m: attention_ref(q, k, v, 0.5, "add", m), False),
    "attention_grouped": ([((1, 4, 3, 4), "any"), ((1, 2, 3, 4), "any"),
                           ((1, 2, 3, 4), "any")], [0, 1, 2],
                          lambda q, k, v: attention_ref(q, k, v, 0.5, "causal"), False),
    "conv1d": ([((2, 7, 4), "any"), ((6, 3, 2), "any")], [0, 1],
               lambda x, w: conv1d_ref(x, w, 2, 1, 1, 2), False),
    "conv1d_depthwise": ([((1, 6, 3), "any"), ((3, 3, 1), "any")], [0, 1],
                         lambda x, w: conv1d_ref(x, w, 1, 2, 2, 3), False),
}

INT_KINDS = ("int", "idx")


def main():
    cases = []
    for name, (specs, argnums, fn, f64) in CASES.items():
        base = [data(shape, kind) for shape, kind in specs]
        is_int = [kind.startswith(INT_KINDS) for _, kind in specs]
        with T.no_grad():
            out_shape = fn(*[T.tensor(b) for b in base]).shape
        R = np.asarray(rng.standard_normal(tuple(out_shape)), np.float32).astype(np.float64)
        per_dtype = {}
        for dtype in ("float32", "bfloat16"):
            vals = [b if i else (bf16_round(b).astype(np.float64) if dtype == "bfloat16" else b)
                    for b, i in zip(base, is_int)]
            ts = [T.tensor(v, dtype=T.float64, requires_grad=(k in argnums))
                  for k, v in enumerate(vals)]
            loss = (fn(*ts) * T.tensor(R)).sum()
            grads = T.autograd.grad(loss, [ts[k] for k in argnums])
            per_dtype[dtype] = {
                "inputs": [hexs(v) for v in vals],
                "grads": [hexs(g.detach().numpy()) for g in grads],
            }
        cases.append({
            "name": name,
            "shapes": [list(s) for s, _ in specs],
            "int": is_int,
            "argnums": argnums,
            "f64": f64,
            "weights": {"shape": list(out_shape), "data": hexs(R)},
            "dtypes": per_dtype,
        })
    with open(os.path.join(HERE, "grad_table.json"), "w") as f:
        json.dump({"cases": cases}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
