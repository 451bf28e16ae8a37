#!/usr/bin/python3
"""Gradients of the masked next-token cross-entropy through a torch transcription of the
tiny Qwen 3 dense model that make_dense_checkpoint.py writes, with low-rank adapters on every
projection of every layer.

usage: dense_grad_reference.py VARIANT MODEL_DIR OUT.json [--time STEPS THREADS]

Writes the generator's model of VARIANT (with its seed) to MODEL_DIR; "qwen3_q4_f32" is one more
variant, 4-bit weights (group 64) with float32 scales and norms. OUT.json holds the tokens, the loss mask, the adapter rank, alpha and factors (A [in, r] and
B [r, out] per stem), the loss, and its gradients with respect to every factor and, for a
model stored in float32 without quantisation, every projection weight. torch computes in
float64. With --time, the same loss and backward pass then run STEPS more times in float32
with THREADS threads, and the median milliseconds per step and the resident-set growth in MB
are printed on standard output (the benchmark's torch side).
"""
import json
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_dense_checkpoint as gen  # noqa: E402

T = torch
RANK, ALPHA, LENGTH, PROMPT = 4, 8.0, 40, 6
PROJ = ("self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj",
        "mlp.gate_proj", "mlp.up_proj", "mlp.down_proj")


def main():
    variant, model_dir, out = sys.argv[1], sys.argv[2], sys.argv[3]
    if variant == "qwen3_q4_f32":
        gen.VARIANTS[variant] = ("qwen3", "f32", False, (4, 64), {})
        m = gen.Model(variant, seed=101)
    else:
        m = gen.Model(variant, seed=sorted(gen.VARIANTS).index(variant) + 7)
    m.write(model_dir)
    rng = np.random.default_rng(4242)
    tokens = rng.integers(0, m.vocab, LENGTH)
    mask = np.array([0.0] * PROMPT + [1.0] * (LENGTH - 1 - PROMPT))
    stems = ["model.layers.%d.%s" % (i, p) for i in range(m.layers) for p in PROJ]
    prepared = {}

    def prepare(dt):
        f64 = lambda a: T.tensor(np.asarray(a, np.float64)).to(dt)  # noqa: E731
        W = {s: f64(m.dense[s]).requires_grad_(m.quant is None) for s in stems}
        A, B = {}, {}
        for s in stems:
            out_f, in_f = m.dense[s].shape
            A[s] = f64(np.float32(rng.standard_normal((in_f, RANK)) / np.sqrt(in_f))).requires_grad_()
            B[s] = f64(np.float32(rng.standard_normal((RANK, out_f)) * 0.1)).requires_grad_()
        plain = {k: f64(v) for k, v in m.plain.items()}
        embed = f64(m.dense["model.embed_tokens"]) if "model.embed_tokens" in m.dense else \
            plain["model.embed_tokens.weight"]
        head = embed if m.tied else f64(m.dense["lm_head"])
        return f64, W, A, B, plain, embed, head, f64(mask)

    def run(dt):
        if dt not in prepared:
            prepared[dt] = prepare(dt)
        f64, W, A, B, plain, embed, head, mk = prepared[dt]
        for t in list(W.values()) + list(A.values()) + list(B.values()):
            t.grad = None

        def lin(x, s):
            y = x @ W[s].T
            return y + (x @ A[s]) @ B[s] * (ALPHA / RANK)

        def rms(x, w, eps=1e-6):
            return x * T.rsqrt((x * x).mean(-1, keepdim=True) + eps) * w

        def rope(x):  # [heads, L, D], non-traditional over the whole head
            d = x.shape[-1]
            half = d // 2
            pos = T.arange(x.shape[1], dtype=dt)[:, None]
            inv = m.theta ** (-2.0 * T.arange(half, dtype=dt) / d)
            ang = pos * inv[None, :]
            c, s = T.cos(ang), T.sin(ang)
            a, b = x[..., :half], x[..., half:]
            return T.cat([a * c - b * s, a * s + b * c], -1)

        n, d = LENGTH, m.d
        h = embed[T.tensor(tokens)]
        for i in range(m.layers):
            p = "model.layers.%d." % i
            x = rms(h, plain[p + "input_layernorm.weight"])
            q = lin(x, p + "self_attn.q_proj").reshape(n, m.heads, d).transpose(0, 1)
            k = lin(x, p + "self_attn.k_proj").reshape(n, m.kv, d).transpose(0, 1)
            v = lin(x, p + "self_attn.v_proj").reshape(n, m.kv, d).transpose(0, 1)
            q = rope(rms(q, plain[p + "self_attn.q_norm.weight"]))
            k = rope(rms(k, plain[p + "self_attn.k_norm.weight"]))
            rep = m.heads // m.kv
            k, v = k.repeat_interleave(rep, 0), v.repeat_interleave(rep, 0)
            sc = (q @ k.transpose(-1, -2)) / np.sqrt(np.float32(d))
            causal = T.arange(n)[None, :] <= T.arange(n)[:, None]
            sc = sc.masked_fill(~causal, -np.inf)
            o = (T.softmax(sc, -1) @ v).transpose(0, 1).reshape(n, m.heads * d)
            h = h + lin(o, p + "self_attn.o_proj")
            x = rms(h, plain[p + "post_attention_layernorm.weight"])
            g, u = lin(x, p + "mlp.gate_proj"), lin(x, p + "mlp.up_proj")
            h = h + lin(g * T.sigmoid(g) * u, p + "mlp.down_proj")
        logits = rms(h, plain["model.norm.weight"]) @ head.T
        lse = T.logsumexp(logits[:-1], -1)
        picked = logits[:-1].gather(1, T.tensor(tokens[1:])[:, None])[:, 0]
        loss = ((lse - picked) * mk).sum() / mk.sum()
        loss.backward()
        return loss, W, A, B

    loss, W, A, B = run(T.float64)
    res = {
        "tokens": tokens.tolist(), "mask": mask.tolist(), "rank": RANK, "alpha": ALPHA,
        "loss": loss.item(), "factors": {}, "grads": {},
    }
    for s in stems:
        res["factors"][s] = {"a": A[s].detach().numpy().tolist(),
                             "b": B[s].detach().numpy().tolist()}
        res["grads"][s] = {"a": A[s].grad.numpy().tolist(), "b": B[s].grad.numpy().tolist()}
        if m.quant is None:
            res["grads"][s]["weight"] = W[s].grad.numpy().tolist()
    with open(out, "w") as f:
        json.dump(res, f)
    if len(sys.argv) > 6 and sys.argv[4] == "--time":
        import resource
        import time
        T.set_num_threads(int(sys.argv[6]))
        rss0 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        times = []
        for _ in range(int(sys.argv[5]) + 1):
            t0 = time.perf_counter()
            run(T.float32)
            times.append((time.perf_counter() - t0) * 1e3)
        grow = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - rss0) / 1024.0
        print("%.3f %.1f" % (float(np.median(times[1:])), grow))


if __name__ == "__main__":
    main()
