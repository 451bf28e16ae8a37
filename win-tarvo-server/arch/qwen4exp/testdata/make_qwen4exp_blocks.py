#!/usr/bin/env python3
"""Inputs, quantised weights and float64 reference outputs of the Qwen4Exp blocks, and two small
two-shard checkpoints with their shard index, written with struct and json only.

usage: make_qwen4exp_blocks.py OUT_DIR
"""
import json
import os
import struct
import sys

import numpy as np
import torch

torch.set_default_dtype(torch.float64)
RNG = np.random.default_rng(20261228)

ST_DTYPES = {np.float32: "F32", np.float64: "F64", np.uint32: "U32", np.int32: "I32",
             np.float16: "F16", np.int64: "I64", np.uint8: "U8"}


def write_safetensors(path, tensors):
    """tensors: list of (name, numpy array) in file order. Returns {name: absolute offset}."""
    header, blobs, pos = {}, [], 0
    for name, a in tensors:
        a = np.ascontiguousarray(a)
        raw = a.tobytes()
        header[name] = {"dtype": ST_DTYPES[a.dtype.type], "shape": list(a.shape),
                        "data_offsets": [pos, pos + len(raw)]}
        blobs.append(raw)
        pos += len(raw)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for b in blobs:
            f.write(b)
    start = 8 + len(text)
    return {name: start + header[name]["data_offsets"][0] for name, _ in tensors}


# ---- quantised weights: random codes packed little-endian, one scale and bias per group ----

def quantised(out, inp, bits, group, biases=True):
    codes = RNG.integers(0, 2 ** bits, size=(out, inp), dtype=np.uint64)
    words = np.zeros((out, inp * bits // 32), dtype=np.uint64)
    for i in range(inp):
        bit = i * bits
        words[:, bit // 32] |= codes[:, i] << np.uint64(bit % 32)
    scales = (RNG.uniform(0.5, 1.5, size=(out, inp // group)) / (2 ** bits) * 0.25).astype(np.float32)
    b = (RNG.normal(0, 0.02, size=(out, inp // group))).astype(np.float32)
    if not biases:
        b = np.zeros_like(b)
    w = (codes.astype(np.float64) * np.repeat(scales.astype(np.float64), group, axis=1) +
         np.repeat(b.astype(np.float64), group, axis=1))
    parts = {"weight": (words & np.uint64(0xFFFFFFFF)).astype(np.uint32), "scales": scales}
    if biases:
        parts["biases"] = b
    return parts, torch.tensor(w)


class Bag:
    def __init__(self):
        self.tensors = []

    def put(self, name, a):
        self.tensors.append((name, np.asarray(a)))

    def lin(self, name, out, inp, bits=4, group=64, biases=True):
        parts, w = quantised(out, inp, bits, group, biases)
        for k, v in parts.items():
            self.put(name + "." + k, v)
        return w

    def f32(self, name, shape, scale=1.0):
        a = (RNG.normal(0, 1, size=shape) * scale).astype(np.float32)
        self.put(name, a)
        return torch.tensor(a.astype(np.float64))

    def ref(self, name, t):
        self.put(name, t.detach().numpy().astype(np.float64))


def rms(x, eps):
    return x / torch.sqrt((x * x).mean(-1, keepdim=True) + eps)


def rope(x, dims, theta, offset):
    # x [H, T, D]; rotate-half over the first dims channels
    T = x.shape[1]
    inv = theta ** (-torch.arange(0, dims, 2) / dims)
    ang = (torch.arange(T) + offset)[:, None] * inv[None, :]
    cos, sin = torch.cos(ang), torch.sin(ang)
    half = dims // 2
    a, b, rest = x[..., :half], x[..., half:dims], x[..., dims:]
    return torch.cat([a * cos - b * sin, b * cos + a * sin, rest], -1)


def main(out):
    os.makedirs(out, exist_ok=True)
    bag = Bag()

    # ---- qlin ----
    x = bag.f32("qlin.x", (3, 128))
    w4 = bag.lin("qlin.q4", 16, 128, bits=4, group=64)
    w8 = bag.lin("qlin.q8", 16, 128, bits=8, group=64, biases=False)
    bag.ref("qlin.q4.expected", x @ w4.T)
    bag.ref("qlin.q8.expected", x @ w8.T)

    # ---- norm1p on [T, hc*H], hc 4, H 16 ----
    xn = bag.f32("norm.x", (3, 64))
    wn = bag.f32("norm.w", (64,), 0.3)
    eps = 1e-6
    grouped = rms(xn.reshape(3, 4, 16), eps).reshape(3, 64) * (1 + wn)
    bag.ref("norm.group16.expected", grouped)
    bag.ref("norm.group0.expected", rms(xn, eps) * (1 + wn))
    bag.ref("norm.plain.expected", rms(xn, eps))

    # ---- full attention: hidden 64, Hq 4, Hkv 2, Dh 256, R 0.25 ----
    hid, Hq, Hkv, Dh, R, theta = 64, 4, 2, 256, 0.25, 10000.0
    T = 11
    xa = bag.f32("fa.x", (T, hid))
    wq = bag.lin("fa.q_proj", Hq * 2 * Dh, hid)
    wk = bag.lin("fa.k_proj", Hkv * Dh, hid)
    wv = bag.lin("fa.v_proj", Hkv * Dh, hid)
    qn_w = bag.f32("fa.q_norm.weight", (Dh,), 0.2)
    kn_w = bag.f32("fa.k_norm.weight", (Dh,), 0.2)
    wo = bag.lin("fa.o_proj", hid, Hq * Dh)
    dims = int(np.float32(Dh) * np.float32(R))

    def full_attn(x, per_head_gate=True):
        n = x.shape[0]
        qg = (x @ wq.T)
        if per_head_gate:
            qg = qg.reshape(n, Hq, 2 * Dh)
            q, gate = qg[..., :Dh], qg[..., Dh:].reshape(n, Hq * Dh)
        else:
            q, gate = qg[:, :Hq * Dh].reshape(n, Hq, Dh), qg[:, Hq * Dh:]
        q = rms(q, eps) * (1 + qn_w)
        k = rms((x @ wk.T).reshape(n, Hkv, Dh), eps) * (1 + kn_w)
        v = (x @ wv.T).reshape(n, Hkv, Dh)
        q, k, v = q.transpose(0, 1), k.transpose(0, 1), v.transpose(0, 1)
        k_plain = k
        q, k = rope(q, dims, theta, 0), rope(k, dims, theta, 0)
        rep = Hq // Hkv
        kk, vv = k.repeat_interleave(rep, 0), v.repeat_interleave(rep, 0)
        s = q @ kk.transpose(1, 2) / np.sqrt(Dh)
        s = s.masked_fill(torch.triu(torch.ones(n, n, dtype=torch.bool), 1), float("-inf"))
        o = torch.softmax(s, -1) @ vv
        o = o.transpose(0, 1).reshape(n, Hq * Dh) * torch.sigmoid(gate)
        return o @ wo.T, k, v, k_plain

    y, k, v, k_plain = full_attn(xa)
    bag.ref("fa.expected", y)
    bag.ref("fa.keys", k)
    bag.ref("fa.values", v)
    bag.ref("fa.keys_unrotated", k_plain)
    bag.ref("fa.expected_whole_half_gate", full_attn(xa, per_head_gate=False)[0])

    # ---- linear attention: hidden 64, Hk 2, Dk 16, Hv 4, Dv 16, K 4 ----
    Hk, Dk, Hv, Dv, K = 2, 16, 4, 16, 4
    cd = 2 * Hk * Dk + Hv * Dv
    T = 13
    xl = bag.f32("la.x", (T, hid))
    wqkv = bag.lin("la.in_proj_qkv", cd, hid)
    wz = bag.lin("la.in_proj_z", Hv * Dv, hid)
    wb = bag.lin("la.in_proj_b", Hv, hid)
    wa = bag.lin("la.in_proj_a", Hv, hid)
    conv = bag.f32("la.conv1d.weight", (cd, K, 1), 0.4)
    A_log = bag.f32("la.A_log", (Hv,), 0.3)
    dt_bias = bag.f32("la.dt_bias", (Hv,), 0.3)
    norm_w = bag.f32("la.norm.weight", (Dv,), 0.3)
    wout = bag.lin("la.out_proj", hid, Hv * Dv)

    def linear_attn(x, zero_z=False):
        n = x.shape[0]
        qkv = x @ wqkv.T
        z = torch.zeros(n, Hv * Dv) if zero_z else x @ wz.T
        b, a = x @ wb.T, x @ wa.T
        rows = torch.cat([torch.zeros(K - 1, cd), qkv], 0)
        c = torch.stack([(rows[t:t + K] * conv[:, :, 0].T).sum(0) for t in range(n)])
        c = c * torch.sigmoid(c)
        q = c[:, :Hk * Dk].reshape(n, Hk, Dk)
        k = c[:, Hk * Dk:2 * Hk * Dk].reshape(n, Hk, Dk)
        v = c[:, 2 * Hk * Dk:].reshape(n, Hv, Dv)
        s = 1.0 / np.sqrt(Dk)
        q = s * s * rms(q, 1e-6)
        k = s * rms(k, 1e-6)
        g = torch.exp(-torch.exp(A_log) * torch.nn.functional.softplus(a + dt_bias))
        beta = torch.sigmoid(b)
        rep = Hv // Hk
        q, k = q.repeat_interleave(rep, 1), k.repeat_interleave(rep, 1)
        S = torch.zeros(Hv, Dv, Dk)
        ys, states = [], []
        for t in range(n):
            S = S * g[t][:, None, None]
            kv = (S * k[t][:, None, :]).sum(-1)
            d = (v[t] - kv) * beta[t][:, None]
            S = S + d[:, :, None] * k[t][:, None, :]
            ys.append((S * q[t][:, None, :]).sum(-1))
            states.append(S)
        yv = torch.stack(ys)
        yn = rms(yv, 1e-6) * norm_w
        o = torch.sigmoid(z.reshape(n, Hv, Dv)) * yn
        windows = [rows[t + 1:t + K] for t in range(n)]  # the K - 1 rows after token t
        return o.reshape(n, Hv * Dv) @ wout.T, states, windows, yn

    y, states, windows, _ = linear_attn(xl)
    bag.ref("la.expected", y)
    for t in (9, 10, 12):
        bag.ref("la.state_after_%d" % (t + 1), states[t][None])
        bag.ref("la.window_after_%d" % (t + 1), windows[t][None])
    _, _, _, yn = linear_attn(xl[:10], zero_z=True)
    bag.ref("la.expected_z0_half", (0.5 * yn).reshape(10, Hv * Dv) @ wout.T)

    write_safetensors(os.path.join(out, "blocks.safetensors"), bag.tensors)

    # ---- two two-shard checkpoints ----
    for ck, seed in (("ckpt_a", 1), ("ckpt_b", 2)):
        d = os.path.join(out, ck)
        os.makedirs(d, exist_ok=True)
        r = np.random.default_rng(seed)
        experts = r.normal(0, 1, size=(8, 96)).astype(np.float32)
        table = r.integers(0, 2 ** 32, size=(40, 6), dtype=np.uint64).astype(np.uint32)
        halves = r.normal(0, 1, size=(5, 3, 4)).astype(np.float16)
        other = r.normal(0, 1, size=(7, 10)).astype(np.float32)
        # the second checkpoint stores its tensors in another order, so offsets differ
        s1 = [("model.layers.0.mlp.experts.gate_proj", experts),
              ("model.layers.0.ple.table", table)]
        s2 = [("model.layers.1.ple.table", halves), ("model.norm.weight", other)]
        if ck == "ckpt_b":
            s1 = [("pad", np.zeros(24, np.float32))] + s1[::-1]
            s2 = s2[::-1]
        f1, f2 = "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"
        offsets = write_safetensors(os.path.join(d, f1), s1)
        offsets.update(write_safetensors(os.path.join(d, f2), s2))
        weight_map = {n: f1 for n, _ in s1}
        weight_map.update({n: f2 for n, _ in s2})
        weight_map["model.layers.9.missing"] = f2  # listed, not in the shard's header
        with open(os.path.join(d, "model.safetensors.index.json"), "w") as f:
            json.dump({"metadata": {"total_size": 0}, "weight_map": weight_map}, f, indent=1)
        rows = {}
        for name, a in s1 + s2:
            n = a.shape[0]
            flat = a.reshape(n, -1).astype(np.float64)
            rows[name] = {"first": flat[0].tolist(), "last": flat[n - 1].tolist(),
                          "middle": flat[1:n - 1].tolist(), "rows": n}
        with open(os.path.join(d, "expected.json"), "w") as f:
            json.dump({"offsets": offsets, "rows": rows}, f)


if __name__ == "__main__":
    main(sys.argv[1])
