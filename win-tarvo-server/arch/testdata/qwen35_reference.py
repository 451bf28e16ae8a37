#!/usr/bin/python3
"""A float64 torch forward of the hybrid Qwen 3.5 models (gated DeltaNet linear-attention
layers beside full-attention layers; the dense MLP, or in the mixture-of-experts member a router
over the routed experts beside a gated shared expert), read from a checkpoint directory as it
lies on disk: config.json (its "text_config" and "rope_parameters"), the safetensors index and
its shards, quantised tensors dequantised from their packed words, expert stacks or per-expert
tensors (".e000", ...). Written from the model's definition, not from the server's code, so that
the server's forward can be compared with it.

Routing: the router's softmax over every expert, the k most probable (lower id first on a tie),
their probabilities renormalised to sum 1. The choice itself is discrete, so for a bf16
checkpoint it is taken from a run with bf16 rounding beside the float64 one (the choice a bf16
forward makes); everything else stays float64. `route_margin` is the smallest gap since the last
reset between the router logits of a token's last chosen and first passed-over expert.

usage: qwen35_reference.py CHECKPOINT [--prefill IDS] [--all-logits] [--split AT[,AT...]]
                           [--decode IDS] [--greedy N] [--greedy-prompt IDS] [--states]
                           [--stored]
  IDS are comma-separated token ids. Prints one JSON object on standard output:
  {"precision": "float64" | "stored", "vocab": V, "dtype": "f32" | "bf16",
   "prefill": {"tokens": [...], "logits": [V floats] (last position) or [[V floats]...] (every
               position, with --all-logits)},
   "splits": [{"at": t, "logits": ...}]   (the same prompt run as two calls [t, T - t] from a
                                           fresh state; rows of both calls with --all-logits)
   "decode": [{"token": id, "logits": [V floats]}...]   (after the prefill, one token a call)
   "greedy": {"prompt": [...], "tokens": [N ids], "margin": smallest top-1 minus top-2 gap}
                                          (from a fresh state; the prompt defaults to --prefill)
   "states": [per layer after prefill and decode: {"layer", "kind", "conv_state",
              "recurrent_state"} or {"layer", "kind", "keys", "values"}]}
  --stored rounds every intermediate to the element type the forward keeps it in (the
  checkpoint's activation type; float32 for the normalised queries and keys, the decay and the
  recurrent state) instead of computing everything in float64.
"""
import json
import os
import struct
import sys

import numpy as np
import torch

F64 = torch.float64
TERNARY = (-1.0, 0.0, 1.0, 0.0)  # 2-bit codes of the ternary packing
GROUP_SIZES = (32, 64, 128)
BIT_WIDTHS = (1, 2, 3, 4, 5, 6, 8)


def read_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    n = struct.unpack("<Q", data[:8])[0]
    header = json.loads(data[8:8 + n])
    base = 8 + n
    out = {}
    for name, e in header.items():
        if name == "__metadata__":
            continue
        lo, hi = e["data_offsets"]
        raw = data[base + lo:base + hi]
        dt = e["dtype"]
        if dt == "F32":
            arr = np.frombuffer(raw, "<f4").astype(np.float32)
        elif dt == "BF16":
            arr = (np.frombuffer(raw, "<u2").astype(np.uint32) << 16).view(np.float32)
        elif dt == "F16":
            arr = np.frombuffer(raw, "<f2").astype(np.float32)
        elif dt == "U32":
            arr = np.frombuffer(raw, "<u4").astype(np.uint32)
        else:
            raise SystemExit("unsupported dtype %s of %s" % (dt, name))
        out[name] = (arr.reshape(e["shape"]), dt)
    return out


def read_checkpoint(path):
    """Every tensor the index names, from the shard it names."""
    with open(os.path.join(path, "model.safetensors.index.json")) as f:
        index = json.load(f)
    shards, tensors = {}, {}
    for name, fn in index["weight_map"].items():
        if fn not in shards:
            shards[fn] = read_safetensors(os.path.join(path, fn))
        tensors[name] = shards[fn][name]
    return tensors


def f32(x):
    return float(np.float32(x))


class Config:
    def __init__(self, raw):
        t = raw.get("text_config", raw)
        self.hidden = int(t.get("hidden_size", 0))
        self.layers = int(t.get("num_hidden_layers", 0))
        self.vocab = int(t.get("vocab_size", 0))
        self.eps = f32(t.get("rms_norm_eps", 1e-6))
        self.tied = bool(raw.get("tie_word_embeddings", False)) or bool(
            t.get("tie_word_embeddings", False))
        self.layer_types = list(t.get("layer_types", []))
        self.heads = int(t.get("num_attention_heads", 0))
        self.kv_heads = int(t.get("num_key_value_heads", self.heads))
        self.head_dim = int(t.get("head_dim", self.hidden // max(self.heads, 1)))
        rope = t.get("rope_parameters")
        src = rope if isinstance(rope, dict) else t
        self.theta = f32(src.get("rope_theta", 10000.0))
        self.partial = f32(src.get("partial_rotary_factor", 1.0))
        self.dk = int(t.get("linear_key_head_dim", 0))
        self.hk = int(t.get("linear_num_key_heads", 0))
        self.hv = int(t.get("linear_num_value_heads", 0))
        self.dv = int(t.get("linear_value_head_dim", 0))
        self.kernel = int(t.get("linear_conv_kernel_dim", 0))
        self.experts = int(t.get("num_experts", t.get("num_local_experts", 0)))
        self.top_k = int(t.get("num_experts_per_tok", 0))
        q = raw.get("quantization")
        if q is None:
            q = raw.get("quantization_config") or {}
        self.mode = q.get("mode", "affine")
        group = q.get("group_size", 64)
        self.specs = {}
        for k, v in q.items():
            if k in ("bits", "mode", "group_size", "quant_method"):
                continue
            if isinstance(v, dict) and "bits" in v:
                self.specs[k] = (int(v["bits"]), int(v.get("group_size", group)))

    def layer_type(self, i):
        if self.layer_types and 0 <= i < len(self.layer_types):
            return self.layer_types[i]
        return "full_attention"


def infer_group_bits(D, Pw, G):
    """(group size, bits) of a packed weight from its shapes: D the input width, Pw the words
    per row, G the groups per row."""
    Tb = 32 * Pw
    if D > 0 and Pw > 0 and G > 0 and Tb % D == 0 and D % G == 0:
        b, g = Tb // D, D // G
        if b in BIT_WIDTHS and g in GROUP_SIZES:
            return g, b
    if Pw > 0 and G > 0:
        for b in BIT_WIDTHS:
            if b in (3, 5, 6) and Tb % b != 0:
                continue
            K = Tb // b
            if K % G == 0 and K // G in GROUP_SIZES:
                return K // G, b
    return D // G, Tb // D


def unpack(words, bits, k):
    """Codes [R, k] of packed rows [R, P]: a stream of bits per row, lowest bit of word 0 first,
    each code `bits` wide with its lowest bit first."""
    w = torch.from_numpy(words.astype(np.int64))
    stream = (w[..., None] >> torch.arange(32)) & 1
    stream = stream.reshape(w.shape[0], -1)[:, :k * bits].reshape(w.shape[0], k, bits)
    return (stream << torch.arange(bits)).sum(-1)


class Reference:
    def __init__(self, path, stored=False):
        with open(os.path.join(path, "config.json")) as f:
            self.raw_config = json.load(f)
        self.c = Config(self.raw_config)
        self.t = read_checkpoint(path)
        emb = "language_model.model.embed_tokens"
        if emb + ".scales" in self.t:
            bf = self.t[emb + ".scales"][1] == "BF16"
        else:
            bf = self.t[emb + ".weight"][1] == "BF16"
        self.dtype = "bf16" if bf else "f32"
        self.stored = stored
        self.act_dt = torch.bfloat16 if bf else torch.float32
        self.cache = {}
        self.moe = self.c.experts > 0 and self.has("language_model.model.layers.0.mlp.gate.weight")
        self.shadow = Reference(path, stored=True) if self.moe and bf and not stored else None
        self.reset()

    # --- element types ---
    def act(self, x):
        """x as the forward keeps it: in the activation type."""
        return x.to(self.act_dt).to(F64) if self.stored else x

    def fp32(self, x):
        return x.to(torch.float32).to(F64) if self.stored else x

    # --- weights ---
    def has(self, name):
        return name in self.t

    def raw(self, name):
        if name not in self.t:
            raise KeyError("weight missing: " + name)
        return self.t[name][0]

    def plain(self, name):
        return torch.from_numpy(self.raw(name).astype(np.float64))

    def params(self, base, D):
        words, scales = self.raw(base + ".weight"), self.raw(base + ".scales")
        if base in self.c.specs:
            bits, group = self.c.specs[base]
        else:
            group, bits = infer_group_bits(D, words.shape[-1], scales.shape[-1])
        return bits, group

    def dequant(self, base, D, rows=None):
        """The dense [out, in] matrix of a weight base name (only `rows` of it when given)."""
        key = (base, D)
        if rows is None and key in self.cache:
            return self.cache[key]
        w = self.raw(base + ".weight")
        pick = (lambda a: a) if rows is None else (lambda a: a[rows])
        if base + ".scales" not in self.t:
            out = torch.from_numpy(pick(w).astype(np.float64))
        else:
            bits, group = self.params(base, D)
            words = pick(w)
            scales = torch.from_numpy(pick(self.raw(base + ".scales")).astype(np.float64))
            biases = None
            if base + ".biases" in self.t:
                biases = torch.from_numpy(pick(self.raw(base + ".biases")).astype(np.float64))
            out = self.dense_of(words, scales, biases, bits, group)
        if rows is None:
            self.cache[key] = out
        return out

    def dense_of(self, words, scales, biases, bits, group):
        k = words.shape[-1] * 32 // bits
        codes = unpack(words, bits, k)
        if self.c.mode == "ternary" and bits == 2:
            vals = torch.tensor(TERNARY, dtype=F64)[codes]
        else:
            vals = codes.to(F64)
        gi = torch.arange(k) // group
        out = vals * scales[:, gi]
        if biases is not None:
            out = out + biases[:, gi]
        return out

    def expert_part(self, stem, suffix, e):
        """Expert e's slab of stem + suffix: a row of the stack, or its own ".e%03d" tensor."""
        if stem + suffix in self.t:
            return self.t[stem + suffix][0][e]
        name = stem + suffix + ".e%03d" % e
        return self.t[name][0] if name in self.t else None

    def expert_matrix(self, stem, e, D):
        """The dense [out, in] matrix of expert e of a stack ("...switch_mlp.gate_proj")."""
        key = (stem, e, D)
        if key not in self.cache:
            words = self.expert_part(stem, ".weight", e)
            if words is None:
                raise KeyError("weight missing: " + stem + ".weight")
            scales = self.expert_part(stem, ".scales", e)
            biases = self.expert_part(stem, ".biases", e)
            group, bits = infer_group_bits(D, words.shape[-1], scales.shape[-1])
            t = lambda a: None if a is None else torch.from_numpy(a.astype(np.float64))
            self.cache[key] = self.dense_of(words, t(scales), t(biases), bits, group)
        return self.cache[key]

    def linear(self, x, base):
        if self.has(base + ".lr_a"):
            A, B = self.plain(base + ".lr_a"), self.plain(base + ".lr_b")
            y = self.act(self.act(x @ B.T) @ A.T)
        else:
            y = self.act(x @ self.dequant(base, x.shape[-1]).T)
        if self.has(base + ".bias"):
            y = self.act(y + self.plain(base + ".bias"))
        return y

    def rms(self, x, w, eps):
        y = x / torch.sqrt((x * x).mean(-1, keepdim=True) + eps)
        return self.act(y if w is None else y * w)

    def sigmoid(self, x):
        return self.act(torch.sigmoid(x))

    # --- state ---
    def reset(self):
        if self.shadow is not None:
            self.shadow.reset()
        self.route_margin = float("inf")
        n = self.c.layers
        self.conv = [None] * n
        self.state = [None] * n
        self.keys = [None] * n
        self.values = [None] * n
        self.offset = 0

    # --- layers ---
    def embed(self, tokens):
        ids = np.asarray(tokens, dtype=np.int64).reshape(-1)
        return self.act(self.dequant("language_model.model.embed_tokens", self.c.hidden, ids))

    def rope(self, x, offset):
        # x [heads, T, Dh]; the first `dims` features turn, feature j with feature j + dims / 2
        dims = int(np.float32(self.c.head_dim) * np.float32(self.c.partial))
        half = dims // 2
        if half == 0:
            return x
        pos = (offset + torch.arange(x.shape[1], dtype=F64))[:, None]
        inv = torch.tensor(self.c.theta, dtype=F64) ** (
            -2.0 * torch.arange(half, dtype=F64) / dims)
        ang = pos * inv[None, :]
        c, s = torch.cos(ang), torch.sin(ang)
        a, b = x[..., :half], x[..., half:dims]
        out = x.clone()
        out[..., :half] = a * c - b * s
        out[..., half:dims] = a * s + b * c
        return self.act(out)

    def full_attn(self, x, i):
        p = "language_model.model.layers.%d.self_attn." % i
        c = self.c
        T, H, KV, D = x.shape[0], c.heads, c.kv_heads, c.head_dim
        qg = self.linear(x, p + "q_proj").reshape(T, H, 2 * D)
        q, gate = qg[..., :D], qg[..., D:].reshape(T, H * D)
        k = self.linear(x, p + "k_proj").reshape(T, KV, D)
        v = self.linear(x, p + "v_proj").reshape(T, KV, D)
        q = self.rms(q, self.plain(p + "q_norm.weight"), c.eps).transpose(0, 1)
        k = self.rms(k, self.plain(p + "k_norm.weight"), c.eps).transpose(0, 1)
        v = v.transpose(0, 1)
        q, k = self.rope(q, self.offset), self.rope(k, self.offset)
        if self.keys[i] is not None:
            k = torch.cat([self.keys[i], k], 1)
            v = torch.cat([self.values[i], v], 1)
        self.keys[i], self.values[i] = k, v
        L = k.shape[1]
        scale = f32(np.float32(1.0) / np.sqrt(np.float32(D)))
        rep = H // KV
        kk, vv = k.repeat_interleave(rep, 0), v.repeat_interleave(rep, 0)
        scores = (q @ kk.transpose(1, 2)) * scale
        visible = torch.arange(L)[None, :] <= (torch.arange(T)[:, None] + L - T)
        scores = scores.masked_fill(~visible, float("-inf"))
        out = self.act(torch.softmax(scores, -1) @ vv)
        out = out.transpose(0, 1).reshape(T, H * D)
        out = self.act(out * self.sigmoid(gate))
        return self.linear(out, p + "o_proj")

    def recurrence(self, q, k, v, g, beta, S):
        """The gated delta rule over T steps; q, k [T, Hk, Dk], v [T, Hv, Dv], g, beta [T, Hv],
        S [Hv, Dv, Dk]. Every step is float32 in the forward, whatever the activation type."""
        r = self.c.hv // self.c.hk
        ys = []
        for t in range(q.shape[0]):
            kt, qt = k[t].repeat_interleave(r, 0), q[t].repeat_interleave(r, 0)
            S = self.fp32(S * g[t][:, None, None])
            u = self.fp32((S * kt[:, None, :]).sum(-1))
            d = self.fp32((v[t] - u) * beta[t][:, None])
            S = self.fp32(S + d[:, :, None] * kt[:, None, :])
            ys.append(self.fp32((S * qt[:, None, :]).sum(-1)))
        return torch.stack(ys), S

    def linear_attn(self, x, i):
        p = "language_model.model.layers.%d.linear_attn." % i
        c = self.c
        T, Hk, Hv, Dk, Dv, K = x.shape[0], c.hk, c.hv, c.dk, c.dv, c.kernel
        key_dim, value_dim = Hk * Dk, Hv * Dv
        conv_dim = 2 * key_dim + value_dim
        qkv = self.linear(x, p + "in_proj_qkv")
        z = self.linear(x, p + "in_proj_z")
        b = self.linear(x, p + "in_proj_b")
        a = self.linear(x, p + "in_proj_a")
        prev = self.conv[i] if self.conv[i] is not None else torch.zeros(K - 1, conv_dim,
                                                                          dtype=F64)
        window = torch.cat([prev, qkv], 0)
        # The window keeps the projected rows, before the convolution.
        self.conv[i] = window[T:T + K - 1]
        # Stored (out, 1, K): tap j of channel ch multiplies row t + j of the window.
        w = self.plain(p + "conv1d.weight")[:, 0, :]
        conv = torch.zeros(T, conv_dim, dtype=F64)
        for j in range(K):
            conv = conv + window[j:j + T] * w[:, j]
        conv = self.act(conv)
        conv = self.act(conv * self.sigmoid(conv))
        q = conv[:, :key_dim].reshape(T, Hk, Dk)
        k = conv[:, key_dim:2 * key_dim].reshape(T, Hk, Dk)
        v = conv[:, 2 * key_dim:].reshape(T, Hv, Dv)
        s = f32(np.float32(1.0) / np.sqrt(np.float32(Dk)))
        q = self.fp32(f32(np.float32(s) * np.float32(s)) * self.rms(q, None, f32(1e-6)))
        k = self.fp32(s * self.rms(k, None, f32(1e-6)))
        beta = self.sigmoid(b)
        A_log = self.fp32(self.plain(p + "A_log"))
        dt_bias = self.fp32(self.plain(p + "dt_bias"))
        af = self.fp32(a)
        if self.stored:
            xa = (af + dt_bias).to(torch.float32)
            sp = torch.log(torch.tensor(1.0, dtype=torch.float32) + torch.exp(xa))
            g = torch.exp(-torch.exp(A_log.to(torch.float32)) * sp).to(F64)
        else:
            # softplus taken literally, log(1 + exp(.)), with no shortcut for large inputs
            g = torch.exp(-torch.exp(A_log) * torch.log(1.0 + torch.exp(af + dt_bias)))
        S = self.state[i] if self.state[i] is not None else torch.zeros(Hv, Dv, Dk, dtype=F64)
        y, S = self.recurrence(q, k, v, g, beta, S)
        y = self.act(y)
        self.state[i] = S
        z = z.reshape(T, Hv, Dv)
        zf = self.fp32(z)
        normed = self.rms(y, self.plain(p + "norm.weight"), f32(1e-6))
        n = self.act(self.fp32(zf * self.fp32(torch.sigmoid(zf))) * normed)
        return self.linear(n.reshape(T, value_dim), p + "out_proj")

    def mlp_base(self, m, name):
        if self.has(m + "." + name + ".weight"):
            return m + "." + name
        if self.has(m + ".shared_expert." + name + ".weight"):
            return m + ".shared_expert." + name
        return m + "." + name

    def mlp(self, x, m):
        up = self.linear(x, self.mlp_base(m, "up_proj"))
        g = self.linear(x, self.mlp_base(m, "gate_proj"))
        hidden = self.act(self.act(g * self.sigmoid(g)) * up)
        return self.linear(hidden, self.mlp_base(m, "down_proj"))

    def expert(self, x, m, e):
        stem = m + ".switch_mlp."
        g = self.act(x @ self.expert_matrix(stem + "gate_proj", e, x.shape[-1]).T)
        u = self.act(x @ self.expert_matrix(stem + "up_proj", e, x.shape[-1]).T)
        a = self.act(self.act(g * self.sigmoid(g)) * u)
        return self.act(a @ self.expert_matrix(stem + "down_proj", e, a.shape[-1]).T)

    def moe_mlp(self, x, m, plan):
        """The routed experts and the gated shared expert of one layer; `plan` gives each
        token's chosen experts when another run decides them."""
        c = self.c
        logits = self.linear(x, m + ".gate")
        probs = self.act(torch.softmax(logits, -1))
        if plan is not None:
            top = plan
        else:
            order = torch.from_numpy(np.argsort(-probs.numpy(), axis=-1, kind="stable"))
            top = order[:, :c.top_k]
            chosen = torch.gather(logits, 1, top).min(-1).values
            rest = torch.gather(logits, 1, order[:, c.top_k:]).max(-1).values
            self.route_margin = min(self.route_margin, float((chosen - rest).min()))
        self.routes.append(top)
        p = torch.gather(probs, 1, top)
        w = self.act(p / self.act(p.sum(-1, keepdim=True)))
        y = torch.zeros(x.shape[0], c.hidden, dtype=F64)
        for t in range(x.shape[0]):
            parts = [self.act(w[t, j] * self.expert(x[t:t + 1], m, int(top[t, j])))
                     for j in range(c.top_k)]
            y[t] = self.act(sum(parts))[0]
        s = m + ".shared_expert."
        g = self.linear(x, s + "gate_proj")
        u = self.linear(x, s + "up_proj")
        d = self.linear(self.act(self.act(g * self.sigmoid(g)) * u), s + "down_proj")
        gate = self.sigmoid(self.linear(x, m + ".shared_expert_gate"))
        return self.act(y + self.act(d * gate))

    def head_base(self):
        if self.c.tied:
            return "language_model.model.embed_tokens"
        if self.has("language_model.lm_head.weight"):
            return "language_model.lm_head"
        if self.has("lm_head.weight"):
            return "lm_head"
        raise KeyError("untied Qwen3.5 checkpoint is missing language_model.lm_head.weight")

    def forward(self, tokens, all_logits=False):
        """Logits after a call with `tokens`: [V] for the last position, or [T, V]."""
        if not tokens:
            raise ValueError("a forward call needs at least one token")
        c = self.c
        plans = None
        if self.shadow is not None:
            self.shadow.last_logits = self.shadow.forward(tokens, all_logits)
            plans = self.shadow.routes
            self.route_margin = self.shadow.route_margin
        self.routes = []
        h = self.embed(tokens)
        for i in range(c.layers):
            p = "language_model.model.layers.%d." % i
            xn = self.rms(h, self.plain(p + "input_layernorm.weight"), c.eps)
            if c.layer_type(i) == "linear_attention":
                a = self.linear_attn(xn, i)
            else:
                a = self.full_attn(xn, i)
            h = self.act(h + a)
            hn = self.rms(h, self.plain(p + "post_attention_layernorm.weight"), c.eps)
            if self.moe:
                h = self.act(h + self.moe_mlp(hn, p + "mlp", None if plans is None else plans[i]))
            else:
                h = self.act(h + self.mlp(hn, p + "mlp"))
        self.offset += len(tokens)
        hn = self.rms(h, self.plain("language_model.model.norm.weight"), c.eps)
        if not all_logits:
            hn = hn[-1:]
        logits = self.linear(hn, self.head_base())
        return logits if all_logits else logits[0]

    def states(self):
        out = []
        for i in range(self.c.layers):
            if self.c.layer_type(i) == "linear_attention":
                out.append({"layer": i, "kind": "linear_attention",
                            "conv_state": None if self.conv[i] is None else self.conv[i].tolist(),
                            "recurrent_state": None if self.state[i] is None
                            else self.state[i].tolist()})
            else:
                out.append({"layer": i, "kind": "full_attention",
                            "keys": None if self.keys[i] is None else self.keys[i].tolist(),
                            "values": None if self.values[i] is None
                            else self.values[i].tolist()})
        return out

    def greedy(self, prompt, count, give_up=None):
        """`count` greedy ids after `prompt` from a fresh state, and the smallest gap between
        the two best logits met on the way. With a bf16 routing run beside, `shadow_agrees`
        tells whether its own greedy choice was the same at every step. give_up = (margin,
        route margin): None as soon as either falls below, or the runs disagree."""
        self.reset()
        logits = self.forward(prompt)
        toks, margin = [], float("inf")
        self.shadow_agrees = True
        for n in range(count):
            top = torch.topk(logits, 2).values
            margin = min(margin, float(top[0] - top[1]))
            toks.append(int(torch.argmax(logits)))
            if self.shadow is not None:
                self.shadow_agrees &= int(torch.argmax(self.shadow.last_logits)) == toks[-1]
            if give_up is not None and (margin < give_up[0] or self.route_margin < give_up[1]
                                        or not self.shadow_agrees):
                return None
            if n + 1 < count:
                logits = self.forward([toks[-1]])
        return toks, margin


def ids(text):
    return [int(t) for t in text.split(",") if t != ""]


def rows(t):
    return t.tolist()


def main(argv):
    if len(argv) < 2 or argv[1].startswith("--"):
        raise SystemExit(__doc__)
    args = argv[2:]

    def opt(name, default=None):
        return args[args.index(name) + 1] if name in args else default

    ref = Reference(argv[1], stored="--stored" in args)
    out = {"precision": "stored" if ref.stored else "float64", "vocab": ref.c.vocab,
           "dtype": ref.dtype}
    prefill = ids(opt("--prefill", ""))
    all_logits = "--all-logits" in args
    if prefill:
        ref.reset()
        first = ref.forward(prefill, all_logits)
        out["prefill"] = {"tokens": prefill, "logits": rows(first)}
        decode = ids(opt("--decode", ""))
        if decode:
            out["decode"] = [{"token": t, "logits": rows(ref.forward([t]))} for t in decode]
        if "--states" in args:
            out["states"] = ref.states()
        if opt("--split"):
            out["splits"] = []
            for at in ids(opt("--split")):
                if not 0 < at < len(prefill):
                    raise SystemExit("--split %d: a split lies inside the prompt (1 to %d)"
                                     % (at, len(prefill) - 1))
                ref.reset()
                a = ref.forward(prefill[:at], all_logits)
                b = ref.forward(prefill[at:], all_logits)
                out["splits"].append({"at": at, "logits": rows(torch.cat([a, b]))
                                      if all_logits else rows(b)})
    count = int(opt("--greedy", "0"))
    if count > 0:
        prompt = ids(opt("--greedy-prompt", "")) or prefill
        toks, margin = ref.greedy(prompt, count)
        out["greedy"] = {"prompt": prompt, "tokens": toks, "margin": margin}
    json.dump(out, sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    torch.set_num_threads(1)
    main(sys.argv)
