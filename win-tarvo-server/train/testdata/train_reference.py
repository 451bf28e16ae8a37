#!/usr/bin/python3
"""A torch transcription of the fine-tuning run on the tiny Qwen 3 checkpoints of
make_dense_checkpoint.py and make_moe_checkpoint.py, read back from the model directory the
trainer used: the forward (dense MLPs or the sparse expert block: softmax router, top k experts
with renormalised weights, SwiGLU experts) with low-rank adapters on every adapted module, the
stacked experts included, or with the decoder projections themselves trained; the masked
next-token cross-entropy, the optional distillation and sparsity terms; and AdamW as the trainer
applies it (Adam with bias correction, then the decay on the updated value), with the zero masks
applied to the gradients and to the updated values. The Qwen 3 families normalise with epsilon
1e-6 whatever config.json says, as the generator's reference forward does. torch computes in
float64; a bfloat16 base is trained through float32 copies of its projections, and the one
normalisation that still sees the stored bfloat16 activations rounds to bfloat16 as the
framework's norm does.

usage: train_reference.py write VARIANT MODEL_DIR
       train_reference.py train REQUEST.json
  REQUEST.json: {"model": model directory, "lr", "steps",
                 "examples": [{"tokens": [...], "mask": [...], "row": teacher row}, ...],
                 "cache": teacher cache directory (optional),
                 adapters: "adapter": adapter_model.safetensors path, "rank", "alpha";
                 or full training: "full": true, "keep_zeros", "l1", "group"}
  Prints {"loss": [...], "grad": [...]} with the loss and the sum of |gradient| of every step;
  with a cache, the loss adds the distillation term towards the row's top-32 distributions.
       train_reference.py time REQUEST.json
  The same request (adapters may be initialised by "rank" and "alpha" alone, A He-normal and B
  zero, or with "seed" as well), run in float32 with "threads" threads for "steps" steps after
  one warm-up step: prints the median seconds per step, the peak resident memory in MB from the
  warm-up step on, and the warm-up step's loss.
       train_reference.py teacher VARIANT REQUEST.json
  REQUEST.json: {"cache": directory, "examples": [{"tokens", "mask"}, ...]}, one example per
  cached row. Prints the largest log-probability difference and the count of differing ids
  between the cache and numpy's top 32 of the log-softmax at every masked position.
"""
import gc
import json
import os
import re
import struct
import sys
import time

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "arch", "testdata"))
import make_dense_checkpoint as gen  # noqa: E402

T = torch
EPS = 1e-6  # every norm of the Qwen 3 families
FULL_TARGET = re.compile(r"layers\.\d+\.(self_attn|mlp)\.[a-z_]+_proj\.weight$")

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
    if variant == "qwen3_f32":
        # The generator's own variant, whose config.json asks for epsilon 1e-3.
        return gen.Model(variant, seed=104, shape=SHAPE)
    # Plain float32 weights, with the default norm epsilon.
    gen.VARIANTS[variant] = ("qwen3", "f32", False, None, {})
    return gen.Model(variant, seed=102, shape=SHAPE)


# --- reading the model directory --------------------------------------------------------------
def read_safetensors(path):
    """name -> (array, stored dtype); bfloat16 widened to float32."""
    with open(path, "rb") as f:
        data = f.read()
    n = struct.unpack("<Q", data[:8])[0]
    header = json.loads(data[8:8 + n])
    out = {}
    for name, e in header.items():
        if name == "__metadata__":
            continue
        lo, hi = e["data_offsets"]
        raw = data[8 + n + lo:8 + n + hi]
        if e["dtype"] == "BF16":
            a = (np.frombuffer(raw, "<u2").astype(np.uint32) << 16).view(np.float32)
        elif e["dtype"] == "U32":
            a = np.frombuffer(raw, "<u4")
        else:
            assert e["dtype"] == "F32", e["dtype"]
            a = np.frombuffer(raw, "<f4")
        out[name] = (a.reshape(e["shape"]), e["dtype"])
    return out


def unpack_codes(words, bits, k):
    if 32 % bits:
        lead = words.shape[:-1]
        flat = words.reshape(-1, words.shape[-1])
        return gen.unpack(flat, bits, k).reshape(lead + (k,))
    shifts = np.arange(0, 32, bits, dtype=np.uint32)
    codes = (words[..., None] >> shifts) & np.uint32((1 << bits) - 1)
    return codes.reshape(words.shape[:-1] + (k,)).astype(np.float32)


class Checkpoint:
    """The tensors of a model directory: `dense` maps a module stem to its float32 matrix (or
    stack), dequantised when packed; `plain` holds every other tensor; `stored` the dtype of each
    stored weight."""

    def __init__(self, model_dir):
        with open(os.path.join(model_dir, "config.json")) as f:
            self.cfg = json.load(f)
        raw = {}
        for fn in sorted(os.listdir(model_dir)):
            if fn.endswith(".safetensors") and not fn.startswith("._"):
                raw.update(read_safetensors(os.path.join(model_dir, fn)))
        quant = self.cfg.get("quantization") or {}
        self.dense, self.plain, self.stored = {}, {}, {}
        for name, (a, dt) in raw.items():
            if name.endswith(".scales") or name.endswith(".biases") and \
                    name[:-len(".biases")] + ".scales" in raw:
                continue
            if not name.endswith(".weight") or name[:-len(".weight")] + ".scales" not in raw:
                self.plain[name] = a
                self.stored[name] = dt
                continue
            stem = name[:-len(".weight")]
            entry = quant.get(stem) if isinstance(quant.get(stem), dict) else quant
            scales = raw[stem + ".scales"][0]
            group = int(entry["group_size"])
            k = scales.shape[-1] * group
            bits = a.shape[-1] * 32 // k
            q = unpack_codes(a, bits, k).reshape(scales.shape + (group,))
            w = q * scales[..., None]
            if stem + ".biases" in raw:
                w = w + raw[stem + ".biases"][0][..., None]
            self.dense[stem] = w.reshape(scales.shape[:-1] + (k,)).astype(np.float32)
            self.stored[name] = dt
        for name in list(self.plain):
            if name.endswith(".weight") and self.plain[name].ndim >= 2:
                self.dense[name[:-len(".weight")]] = self.plain.pop(name)


def main():
    if sys.argv[1] == "write":
        model_for(sys.argv[2]).write(sys.argv[3])
        return
    if sys.argv[1] == "teacher":
        with open(sys.argv[3]) as f:
            teacher_check(model_for(sys.argv[2]), json.load(f))
        return
    with open(sys.argv[2]) as f:
        req = json.load(f)
    if sys.argv[1] == "train":
        print(json.dumps(Run(req, T.float64).train(req["steps"])))
        return
    T.set_num_threads(int(req["threads"]))
    run = Run(req, T.float32)
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the resident high-water mark starts again here
    first = run.train(1)["loss"][0]
    times = []
    for _ in range(req["steps"]):
        t0 = time.perf_counter()
        run.train(1)
        times.append(time.perf_counter() - t0)
    with open("/proc/self/status") as f:
        peak = next(int(ln.split()[1]) for ln in f if ln.startswith("VmHWM:")) / 1024.0
    print("%.6f %.1f %.4f" % (float(np.median(times)), peak, first))


class Run:
    def __init__(self, req, dt):
        self.req, self.dt = req, dt
        ck = Checkpoint(req["model"])
        self.cfg = cfg = ck.cfg
        self.heads, self.kv = cfg["num_attention_heads"], cfg["num_key_value_heads"]
        self.d = cfg.get("head_dim") or cfg["hidden_size"] // self.heads
        self.layers, self.theta = cfg["num_hidden_layers"], cfg.get("rope_theta", 10000.0)
        self.top_k = cfg.get("num_experts_per_tok", 0)
        t = lambda a: T.from_numpy(np.array(a, np.float32)).to(dt)  # noqa: E731
        self.t = t
        self.W = {s: t(w) for s, w in ck.dense.items()}
        self.plain = {k: t(v) for k, v in ck.plain.items()}
        self.embed = self.W["model.embed_tokens"]
        self.head = self.W["lm_head"] if "lm_head" in self.W else self.embed
        # A bfloat16 checkpoint's embedded rows are bfloat16: the first norm rounds to it.
        self.round_first = ck.stored.get("model.embed_tokens.weight") == "BF16"
        self.A, self.B, self.scale = {}, {}, 0.0
        self.names, self.params, self.masks = [], [], []
        if req.get("full"):
            for name in sorted(n for n in ck.stored if FULL_TARGET.search(n)):
                stem = name[:-len(".weight")]
                self.W[stem] = self.W[stem].clone().requires_grad_()
                self.names.append(stem)
                self.params.append(self.W[stem])
                self.masks.append((self.W[stem] != 0).to(dt) if req.get("keep_zeros") else None)
        else:
            assert not self.round_first, "adapters on a bfloat16 base are not transcribed"
            self.scale = req["alpha"] / req["rank"]
            if req.get("adapter"):
                st = {k: v[0] for k, v in read_safetensors(req["adapter"]).items()}
            else:
                st = fresh_adapters(ck, req["rank"], req.get("seed", 0))
            for key in sorted(st):
                stem, suffix = key.rsplit(".", 1)
                (self.A if suffix == "lora_a" else self.B)[stem] = t(st[key]).requires_grad_()
            for stem in sorted(self.A):
                self.names += [stem + ".lora_a", stem + ".lora_b"]
                self.params += [self.A[stem], self.B[stem]]
            self.masks = [None] * len(self.params)
        self.mom = [T.zeros_like(p) for p in self.params]
        self.vel = [T.zeros_like(p) for p in self.params]
        self.cache = None
        if req.get("cache"):
            self.cache = {k: np.load(os.path.join(req["cache"], k + ".npy"))
                          for k in ("offsets", "idx", "prob", "weight")}
        self.step = 0

    def lin(self, x, s):
        y = x @ self.W[s].T
        if s in self.A:
            y = y + (x @ self.A[s]) @ self.B[s] * self.scale
        b = self.plain.get(s + ".bias")
        return y if b is None else y + b

    def rms(self, x, w, rounded=False):
        y = x * T.rsqrt((x * x).mean(-1, keepdim=True) + EPS)
        if not rounded:
            return y * w
        bf = lambda v: v.to(T.float32).to(T.bfloat16).to(self.dt)  # noqa: E731
        return bf(bf(y) * w)

    def rope(self, x):
        d = x.shape[-1]
        half = d // 2
        pos = T.arange(x.shape[1], dtype=self.dt)[:, None]
        inv = self.theta ** (-2.0 * T.arange(half, dtype=self.dt) / d)
        ang = pos * inv[None, :]
        c, s = T.cos(ang), T.sin(ang)
        a, b = x[..., :half], x[..., half:]
        return T.cat([a * c - b * s, a * s + b * c], -1)

    def attention(self, x, p):
        n, d = x.shape[0], self.d
        q = self.lin(x, p + "q_proj").reshape(n, self.heads, d).transpose(0, 1)
        k = self.lin(x, p + "k_proj").reshape(n, self.kv, d).transpose(0, 1)
        v = self.lin(x, p + "v_proj").reshape(n, self.kv, d).transpose(0, 1)
        q = self.rope(self.rms(q, self.plain[p + "q_norm.weight"]))
        k = self.rope(self.rms(k, self.plain[p + "k_norm.weight"]))
        rep = self.heads // self.kv
        k, v = k.repeat_interleave(rep, 0), v.repeat_interleave(rep, 0)
        sc = (q @ k.transpose(-1, -2)) / np.sqrt(np.float32(d))
        causal = T.arange(n)[None, :] <= T.arange(n)[:, None]
        sc = sc.masked_fill(~causal, -np.inf)
        o = (T.softmax(sc, -1) @ v).transpose(0, 1).reshape(n, self.heads * d)
        return self.lin(o, p + "o_proj")

    def expert_proj(self, x, stem, inds):
        """x [n, in] or [n, k, in] through the routed experts' matrices: [n, k, out]."""
        w = self.W[stem][inds]
        if x.dim() == 2:
            x = x[:, None, :].expand(-1, inds.shape[1], -1)
        y = T.einsum("nki,nkoi->nko", x, w)
        if stem in self.A:
            xa = T.einsum("nki,nkir->nkr", x, self.A[stem][inds])
            y = y + T.einsum("nkr,nkro->nko", xa, self.B[stem][inds]) * self.scale
        return y

    def mlp(self, x, p):
        if p + "gate" not in self.W:
            g, u = self.lin(x, p + "gate_proj"), self.lin(x, p + "up_proj")
            return self.lin(g * T.sigmoid(g) * u, p + "down_proj")
        probs = T.softmax(self.lin(x, p + "gate"), -1)
        inds = T.argsort(-probs.detach(), stable=True, dim=-1)[:, :self.top_k]
        chosen = probs.gather(1, inds)
        scores = chosen / chosen.sum(-1, keepdim=True)
        e = p + "switch_mlp."
        g, u = self.expert_proj(x, e + "gate_proj", inds), self.expert_proj(x, e + "up_proj", inds)
        down = self.expert_proj(g * T.sigmoid(g) * u, e + "down_proj", inds)
        return (scores[..., None] * down).sum(1)

    def loss_of(self, tokens, mask, row=-1):
        h = self.embed[T.tensor(tokens)]
        for i in range(self.layers):
            p = "model.layers.%d." % i
            x = self.rms(h, self.plain[p + "input_layernorm.weight"], self.round_first and i == 0)
            h = h + self.attention(x, p + "self_attn.")
            x = self.rms(h, self.plain[p + "post_attention_layernorm.weight"])
            h = h + self.mlp(x, p + "mlp.")
        logits = self.rms(h, self.plain["model.norm.weight"]) @ self.head.T
        lse = T.logsumexp(logits[:-1], -1)
        picked = logits[:-1].gather(1, T.tensor(tokens[1:])[:, None])[:, 0]
        mk = T.tensor(mask, dtype=self.dt)
        loss = ((lse - picked) * mk).sum() / mk.sum()
        if self.cache is not None and row >= 0:
            loss = loss + self.distillation(logits, mask, row)
        if self.req.get("full"):
            l1, group = self.req.get("l1", 0.0), self.req.get("group", 0.0)
            for w in self.params:
                if l1 > 0:
                    loss = loss + l1 * w.abs().mean()
                if group > 0:
                    loss = loss + group * T.sqrt((w * w).sum(-1) + 1e-12).mean()
        return loss

    def distillation(self, logits, mask, row):
        c = self.cache
        start, end = int(c["offsets"][row]), int(c["offsets"][row + 1])
        pos = [i for i, v in enumerate(mask) if v]
        assert len(pos) == end - start
        p = np.exp(c["prob"][start:end].astype(np.float64))
        p = p / p.sum(-1, keepdims=True)
        w = c["weight"][start:end].astype(np.float64)
        rows = logits[T.tensor(pos)]
        student = rows.gather(1, T.tensor(c["idx"][start:end].astype(np.int64))) - \
            T.logsumexp(rows, -1, keepdim=True)
        return -((student * self.t(p)).sum(-1) * self.t(w)).sum() / w.sum()

    def train(self, steps):
        lr, b1, b2, eps, wd = self.req["lr"], 0.9, 0.999, 1e-8, 0.01
        losses, grads = [], []
        for _ in range(steps):
            ex = self.req["examples"][self.step % len(self.req["examples"])]
            for p in self.params:
                p.grad = None
            loss = self.loss_of(ex["tokens"], ex["mask"], ex.get("row", -1))
            loss.backward()
            t = self.step + 1
            total = 0.0
            with T.no_grad():
                for i, p in enumerate(self.params):
                    g = p.grad if self.masks[i] is None else p.grad * self.masks[i]
                    total += g.abs().sum().item()
                    self.mom[i] = self.mom[i] * b1 + g * (1 - b1)
                    self.vel[i] = self.vel[i] * b2 + g * g * (1 - b2)
                    mh, vh = self.mom[i] / (1 - b1 ** t), self.vel[i] / (1 - b2 ** t)
                    p -= mh / (vh.sqrt() + eps) * lr
                    p -= p * (lr * wd)
                    if self.masks[i] is not None:
                        p *= self.masks[i]
            losses.append(loss.item())
            grads.append(total)
            self.step += 1
        return {"loss": losses, "grad": grads}


def fresh_adapters(ck, rank, seed):
    """A He-normal and zero B for every projection of the decoder layers (the timing run's
    start; the tests start from the adapters the trainer saved)."""
    rng = np.random.default_rng(seed)
    out = {}
    for stem, w in ck.dense.items():
        if ".layers." not in stem or w.ndim != 2:
            continue
        o, i = w.shape
        out[stem + ".lora_a"] = (rng.standard_normal((i, rank)) * np.sqrt(2.0 / i)).astype(np.float32)
        out[stem + ".lora_b"] = np.zeros((rank, o), np.float32)
    return out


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
