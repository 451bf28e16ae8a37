#!/usr/bin/python3
"""A torch transcription of adapter training on the tiny Qwen 3 dense checkpoints of
make_dense_checkpoint.py: the forward with low-rank adapters on every projection, the masked
next-token cross-entropy, and AdamW as the trainer applies it (Adam with bias correction, then the
decay on the updated value). torch computes in float64.

usage: train_reference.py write VARIANT MODEL_DIR
       train_reference.py train VARIANT REQUEST.json
  REQUEST.json: {"adapter": adapter_model.safetensors path, "rank", "alpha", "lr", "steps",
                 "examples": [{"tokens": [...], "mask": [...], "row": teacher row}, ...],
                 "cache": teacher cache directory (optional)}
  Prints {"loss": [...], "grad": [...]} with the loss and the sum of |gradient| of every step;
  with a cache, the loss adds the distillation term towards the row's top-32 distributions.
       train_reference.py teacher VARIANT REQUEST.json
  REQUEST.json: {"cache": directory, "examples": [{"tokens", "mask"}, ...]}, one example per
  cached row. Prints the largest log-probability difference and the count of differing ids
  between the cache and numpy's top 32 of the log-softmax at every masked position.
"""
import json
import os
import struct
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "arch", "testdata"))
import make_dense_checkpoint as gen  # noqa: E402

T = torch
PROJ = ("self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj",
        "mlp.gate_proj", "mlp.up_proj", "mlp.down_proj")


# Two layers, and a vocabulary that holds every id of the Qwen 3 tokenizer, so that rendered
# chat text can be trained on.
SHAPE = {"layers": 2, "vocab": 151936}


def model_for(variant):
    if variant == "qwen3_q4_f32":
        # 4-bit weights (group 64) with float32 scales, norms and activations.
        gen.VARIANTS[variant] = ("qwen3", "f32", False, (4, 64), {})
        return gen.Model(variant, seed=101, shape=SHAPE)
    if variant == "qwen3_bf16_plain":
        gen.VARIANTS[variant] = ("qwen3", "bf16", False, None, {})
        return gen.Model(variant, seed=103, shape=SHAPE)
    # Plain float32 weights, with the default norm epsilon.
    gen.VARIANTS[variant] = ("qwen3", "f32", False, None, {})
    return gen.Model(variant, seed=102, shape=SHAPE)


def read_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    n = struct.unpack("<Q", data[:8])[0]
    header = json.loads(data[8:8 + n])
    out = {}
    for name, e in header.items():
        if name == "__metadata__":
            continue
        lo, hi = e["data_offsets"]
        assert e["dtype"] == "F32", e["dtype"]
        out[name] = np.frombuffer(data[8 + n + lo:8 + n + hi], "<f4").reshape(e["shape"])
    return out


def main():
    if sys.argv[1] == "write":
        model_for(sys.argv[2]).write(sys.argv[3])
        return
    m = model_for(sys.argv[2])
    with open(sys.argv[3]) as f:
        req = json.load(f)
    if sys.argv[1] == "teacher":
        teacher_check(m, req)
        return
    cache = None
    if req.get("cache"):
        cache = {k: np.load(os.path.join(req["cache"], k + ".npy"))
                 for k in ("offsets", "idx", "prob", "weight")}
    f64 = lambda a: T.tensor(np.asarray(a, np.float64))  # noqa: E731
    stems = ["model.layers.%d.%s" % (i, p) for i in range(m.layers) for p in PROJ]
    W = {s: f64(m.dense[s]) for s in stems}
    st = read_safetensors(req["adapter"])
    names, params = [], []
    for s in stems:
        for suffix in ("lora_a", "lora_b"):
            names.append(s + "." + suffix)
            params.append(f64(st[s + "." + suffix]).requires_grad_())
    P = dict(zip(names, params))
    plain = {k: f64(v) for k, v in m.plain.items()}
    embed = f64(m.dense["model.embed_tokens"]) if "model.embed_tokens" in m.dense else \
        plain["model.embed_tokens.weight"]
    head = embed if m.tied else f64(m.dense["lm_head"])
    scale = req["alpha"] / req["rank"]

    def lin(x, s):
        return x @ W[s].T + (x @ P[s + ".lora_a"]) @ P[s + ".lora_b"] * scale

    def rms(x, w):
        return x * T.rsqrt((x * x).mean(-1, keepdim=True) + m.eps) * w

    def rope(x):
        d = x.shape[-1]
        half = d // 2
        pos = T.arange(x.shape[1], dtype=T.float64)[:, None]
        inv = m.theta ** (-2.0 * T.arange(half, dtype=T.float64) / d)
        ang = pos * inv[None, :]
        c, s = T.cos(ang), T.sin(ang)
        a, b = x[..., :half], x[..., half:]
        return T.cat([a * c - b * s, a * s + b * c], -1)

    def loss_of(tokens, mask, row=-1):
        n, d = len(tokens), m.d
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
        mk = f64(mask)
        ce = ((lse - picked) * mk).sum() / mk.sum()
        if cache is None or row < 0:
            return ce
        start, end = int(cache["offsets"][row]), int(cache["offsets"][row + 1])
        pos = [i for i, v in enumerate(mask) if v]
        assert len(pos) == end - start
        p = np.exp(cache["prob"][start:end].astype(np.float64))
        p = p / p.sum(-1, keepdims=True)
        w = cache["weight"][start:end].astype(np.float64)
        rows = logits[T.tensor(pos)]
        student = rows.gather(1, T.tensor(cache["idx"][start:end].astype(np.int64))) - \
            T.logsumexp(rows, -1, keepdim=True)
        kd = -((student * f64(p)).sum(-1) * f64(w)).sum() / w.sum()
        return ce + kd

    lr, b1, b2, eps, wd = req["lr"], 0.9, 0.999, 1e-8, 0.01
    mom = [T.zeros_like(p) for p in params]
    vel = [T.zeros_like(p) for p in params]
    losses, grads = [], []
    for step in range(req["steps"]):
        ex = req["examples"][step % len(req["examples"])]
        for p in params:
            p.grad = None
        loss = loss_of(ex["tokens"], ex["mask"], ex.get("row", -1))
        loss.backward()
        losses.append(loss.item())
        grads.append(sum(p.grad.abs().sum().item() for p in params))
        t = step + 1
        with T.no_grad():
            for i, p in enumerate(params):
                g = p.grad
                mom[i] = mom[i] * b1 + g * (1 - b1)
                vel[i] = vel[i] * b2 + g * g * (1 - b2)
                mh, vh = mom[i] / (1 - b1 ** t), vel[i] / (1 - b2 ** t)
                p -= mh / (vh.sqrt() + eps) * lr
                p -= p * (lr * wd)
    print(json.dumps({"loss": losses, "grad": grads}))


def teacher_check(m, req):
    c = {k: np.load(os.path.join(req["cache"], k + ".npy")) for k in ("offsets", "idx", "prob")}
    worst, mismatched, positions = 0.0, 0, 0
    for r, ex in enumerate(req["examples"]):
        m.reset()
        logits = np.asarray(m.forward(ex["tokens"], all_logits=True), dtype=np.float64)
        lp = logits - np.log(np.exp(logits - logits.max(-1, keepdims=True)).sum(-1, keepdims=True))
        lp -= logits.max(-1, keepdims=True)
        pos = [i for i, v in enumerate(ex["mask"]) if v]
        start = int(c["offsets"][r])
        assert int(c["offsets"][r + 1]) - start == len(pos)
        for j, i in enumerate(pos):
            top = np.argsort(-lp[i])[:32]
            mismatched += int((top != c["idx"][start + j]).sum())
            worst = max(worst, float(np.abs(lp[i][top] - c["prob"][start + j]).max()))
            positions += 1
    print(json.dumps({"worst": worst, "mismatched": mismatched, "positions": positions}))


if __name__ == "__main__":
    main()
