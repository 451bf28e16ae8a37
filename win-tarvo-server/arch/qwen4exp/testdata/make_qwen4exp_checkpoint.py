#!/usr/bin/python3
"""Writes a tiny random Qwen4Exp checkpoint and the float64 transcription of its forward.

Layout: config.json with "text_config" (the hyper-connection, n-gram, indexer and expert keys),
"language_model.*" tensor names, every linear layer and the embedding packed at 4 bits in groups
of 32 with float32 scales and biases, two safetensors shards with their index, the Qwen 3
tokenizer files; and expected.json, the logits of the float64 forward below.

Shapes: hidden 64, 3 layers (linear, linear, full attention), hc streams (2 unless --hc), low
rank 32; full attention with 4 query heads and 2 key/value heads of 16, a quarter of each head
rotated; linear attention with 2 key heads and 4 value heads of 16 and a convolution of 4 taps;
every layer a router over 8 experts (2 a token, width 64) beside a shared expert of width 64;
the n-gram embedding on layer 2 (1-based): orders 2 and 3, 2 heads, tables of 32 values whose
rows (primes above the base 50) are split into 4 row shards, a convolution of 3 taps.

usage: make_qwen4exp_checkpoint.py OUT_DIR [--seed N] [--vocab V] [--hc N] [--experts E]
                                   [--expert-width I] [--no-expected]
"""
import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testdata"))
import make_dense_checkpoint as files  # noqa: E402  (quantiser, shard writer, tokenizer files)
sys.path.insert(0, HERE)
import ref_moe_ple as ref  # noqa: E402  (the expert block, the n-gram hash and block)

ARCH = "Qwen4ExpForConditionalGeneration"
HIDDEN, RANK, LAYERS = 64, 32, 3
LAYER_TYPES = ["linear_attention", "linear_attention", "full_attention"]
HEADS, KV_HEADS, HEAD_DIM, PARTIAL, THETA, EPS = 4, 2, 16, 0.25, 10000.0, 1e-6
HK, HV, DK, DV, KERNEL = 2, 4, 16, 16, 4
TOP_K, SHARED_INTER = 2, 64
NGRAM, NGRAM_HEADS, TABLE_DIM, BASE, PLE_KERNEL, PLE_LAYERS, TABLE_SHARDS = 3, 2, 32, 50, 3, [2], 4
BITS, GROUP = 4, 32
BUDGET = 512
EOS = 2


def store(a):
    return np.asarray(a, dtype=np.float32)


def table_sizes():
    return ref.ple_table_sizes(NGRAM, NGRAM_HEADS, BASE)


# --- the checkpoint ------------------------------------------------------------------------
class Checkpoint:
    def __init__(self, seed, vocab, hc, experts, expert_width):
        self.rng = np.random.default_rng(seed)
        self.vocab, self.hc, self.experts, self.expert_width = vocab, hc, experts, expert_width
        self.seed = 1234
        self.tensors = {}
        self.w = {}  # name -> float64 matrix (dequantised) or plain tensor
        self.build()

    def normal(self, shape, std):
        return (self.rng.standard_normal(shape) * std).astype(np.float32)

    def plain(self, name, a):
        a = store(a)
        self.tensors[name] = (a, "F32")
        self.w[name] = a.astype(np.float64)

    def proj(self, stem, out, k, std=None, weight=None):
        w = weight if weight is not None else self.normal((out, k), std if std else 1 / np.sqrt(k))
        words, scales, biases = files.quantize(w, GROUP, BITS, store)
        self.tensors[stem + ".weight"] = (words, "U32")
        self.tensors[stem + ".scales"] = (scales, "F32")
        self.tensors[stem + ".biases"] = (biases, "F32")
        self.w[stem] = files.dequantize(words, scales, biases, BITS).astype(np.float64)

    def connection(self, p, inject):
        h, hc = HIDDEN, self.hc
        self.plain(p + ".hc_norm.weight", self.normal((hc * h,), 0.1))
        self.proj(p + ".input_mix_weight_down", RANK, hc * h)
        self.proj(p + ".input_mix_weight_up", hc * h, RANK)
        if inject:
            self.proj(p + ".block_inject_weight", hc, hc * h)

    def stack(self, stem, out, k):
        parts = [files.quantize(self.normal((out, k), 1 / np.sqrt(k)), GROUP, BITS, store)
                 for _ in range(self.experts)]
        for n, (suffix, dt) in enumerate(((".weight", "U32"), (".scales", "F32"),
                                          (".biases", "F32"))):
            self.tensors[stem + suffix] = (np.stack([p[n] for p in parts]), dt)
        self.w[stem] = [files.dequantize(*p, BITS).astype(np.float64) for p in parts]

    def build(self):
        h = HIDDEN
        self.proj("language_model.model.embed_tokens", self.vocab, h, std=1.0)
        for i in range(LAYERS):
            L = "language_model.model.layers.%d" % i
            self.connection(L + ".attn_hyper_connection", True)
            self.connection(L + ".mlp_hyper_connection", True)
            if i + 1 in PLE_LAYERS:
                self.ple(L + ".ple")
            if LAYER_TYPES[i] == "linear_attention":
                a = L + ".linear_attn"
                cd = 2 * HK * DK + HV * DV
                self.proj(a + ".in_proj_qkv", cd, h)
                self.proj(a + ".in_proj_z", HV * DV, h)
                self.proj(a + ".in_proj_b", HV, h)
                self.proj(a + ".in_proj_a", HV, h)
                conv = self.normal((cd, 1, KERNEL), 0.5)
                self.tensors[a + ".conv1d.weight"] = (conv, "F32")
                self.w[a + ".conv1d.weight"] = conv[:, 0, :].astype(np.float64)  # [C, K]
                self.plain(a + ".A_log", np.log(self.rng.uniform(1.0, 8.0, HV)))
                self.plain(a + ".dt_bias", self.rng.uniform(-3.0, 0.0, HV))
                self.plain(a + ".norm.weight", 1.0 + self.normal((DV,), 0.1))
                self.proj(a + ".out_proj", h, HV * DV)
            else:
                a = L + ".self_attn"
                self.proj(a + ".q_proj", 2 * HEADS * HEAD_DIM, h)
                self.proj(a + ".k_proj", KV_HEADS * HEAD_DIM, h)
                self.proj(a + ".v_proj", KV_HEADS * HEAD_DIM, h)
                self.plain(a + ".q_norm.weight", self.normal((HEAD_DIM,), 0.1))
                self.plain(a + ".k_norm.weight", self.normal((HEAD_DIM,), 0.1))
                self.proj(a + ".o_proj", h, HEADS * HEAD_DIM)
            m = L + ".mlp"
            self.proj(m + ".gate", self.experts, h, std=2.0 / np.sqrt(h))
            self.stack(m + ".switch_mlp.gate_proj", self.expert_width, h)
            self.stack(m + ".switch_mlp.up_proj", self.expert_width, h)
            self.stack(m + ".switch_mlp.down_proj", h, self.expert_width)
            self.proj(m + ".shared_expert.gate_proj", SHARED_INTER, h)
            self.proj(m + ".shared_expert.up_proj", SHARED_INTER, h)
            self.proj(m + ".shared_expert.down_proj", h, SHARED_INTER)
            self.proj(m + ".shared_expert_gate", 1, h)
        self.connection("language_model.model.hyper_connection_mixer", False)
        self.proj("language_model.lm_head", self.vocab, h, std=1.0 / np.sqrt(h))

    def ple(self, P):
        h, hc = HIDDEN, self.hc
        g = NGRAM_HEADS * (NGRAM - 1)
        rows = sum(table_sizes())
        assert rows % TABLE_SHARDS == 0
        per = rows // TABLE_SHARDS
        words, scales, biases = files.quantize(self.normal((rows, TABLE_DIM), 1.0), GROUP, 4, store)
        self.w[P + ".table"] = files.dequantize(words, scales, biases, 4).astype(np.float64)
        stem = P + ".ple_embedding.ngram_embedding.shards."
        for s in range(TABLE_SHARDS):
            cut = slice(s * per, (s + 1) * per)
            self.tensors[stem + "%d.weight" % s] = (words[cut], "U32")
            self.tensors[stem + "%d.scales" % s] = (scales[cut], "F32")
            self.tensors[stem + "%d.biases" % s] = (biases[cut], "F32")
        self.proj(P + ".key_proj", hc * h, g * TABLE_DIM)
        self.proj(P + ".value_proj", h, g * TABLE_DIM)
        for n in ("norm_key", "norm_query", "norm_conv"):
            self.plain(P + "." + n + ".weight", self.normal((hc * h,), 0.1))
        conv = self.normal((hc * h, PLE_KERNEL, 1), 0.5)
        self.tensors[P + ".conv1d.weight"] = (conv, "F32")
        self.w[P + ".conv1d.weight"] = conv[:, :, 0].astype(np.float64)  # [C, Kc]

    def config(self):
        text = {
            "model_type": "qwen4_exp_text", "hidden_size": HIDDEN, "num_hidden_layers": LAYERS,
            "num_attention_heads": HEADS, "num_key_value_heads": KV_HEADS, "head_dim": HEAD_DIM,
            "vocab_size": self.vocab, "rms_norm_eps": EPS, "max_position_embeddings": 4096,
            "layer_types": LAYER_TYPES, "linear_key_head_dim": DK, "linear_num_key_heads": HK,
            "linear_value_head_dim": DV, "linear_num_value_heads": HV,
            "linear_conv_kernel_dim": KERNEL, "tie_word_embeddings": False,
            "rope_parameters": {"rope_type": "default", "rope_theta": THETA,
                                "partial_rotary_factor": PARTIAL},
            "eos_token_id": EOS, "num_experts": self.experts, "num_experts_per_tok": TOP_K,
            "moe_intermediate_size": self.expert_width,
            "shared_expert_intermediate_size": SHARED_INTER,
            "hc_count": self.hc, "hc_lowrank": RANK, "indexer_n_heads": 2,
            "indexer_kv_heads": 1, "indexer_head_dim": 16, "indexer_budget": BUDGET,
            "indexer_compress_ratio": 4, "ngram_size": NGRAM, "heads_per_ngram": NGRAM_HEADS,
            "ngram_vocab_size_base": BASE, "make_ngram_vocab_size_divisible_by": 1,
            "split_ngram_parts": TABLE_SHARDS, "ple_embed_dim": TABLE_DIM,
            "ple_conv_kernel_size": PLE_KERNEL, "ple_layer_ids": PLE_LAYERS,
            "seed": self.seed, "output_gate_type": "sigmoid", "dtype": "float32",
        }
        q = {"group_size": GROUP, "bits": BITS}
        return {"architectures": [ARCH], "model_type": "qwen4_exp", "tie_word_embeddings": False,
                "text_config": text, "quantization": q, "quantization_config": dict(q)}

    def write(self, out):
        os.makedirs(out, exist_ok=True)
        with open(os.path.join(out, "config.json"), "w") as f:
            json.dump(self.config(), f, indent=2)
        files.write_sharded(out, self.tensors)
        files.copy_tokenizer("qwen3", out)


# --- the float64 forward -------------------------------------------------------------------
class Reference:
    def __init__(self, ck):
        import torch
        torch.set_default_dtype(torch.float64)
        self.torch = torch
        self.ck = ck
        self.W = {k: (torch.tensor(v) if not isinstance(v, list) else [torch.tensor(e) for e in v])
                  for k, v in ck.w.items()}

    def lin(self, x, name):
        return x @ self.W[name].T

    def rms(self, x, eps=EPS):
        return x / self.torch.sqrt((x * x).mean(-1, keepdim=True) + eps)

    def norm1p(self, x, w, group):
        T, C = x.shape
        n = self.rms(x.reshape(T, C // group, group)).reshape(T, C)
        return n * (1 + w)

    def hc_mix(self, x, p, inject):
        torch, hc, H = self.torch, self.ck.hc, HIDDEN
        T = x.shape[0]
        xn = self.norm1p(x, self.W[p + ".hc_norm.weight"], H)
        d = self.lin(xn, p + ".input_mix_weight_down") / hc
        u = d * torch.sigmoid(d)
        w = torch.sigmoid(self.lin(u, p + ".input_mix_weight_up"))
        mixed = (w.reshape(T, hc, H) * xn.reshape(T, hc, H)).mean(1)
        gates = 2 * torch.sigmoid(self.lin(xn, p + ".block_inject_weight") / hc) if inject else None
        return mixed, gates

    def inject(self, h, y, gates):
        T, D = y.shape
        return h + (y.reshape(T, 1, D) * gates.reshape(T, self.ck.hc, 1)).reshape(T, -1)

    def rope(self, x, dims):
        torch = self.torch
        T = x.shape[1]
        inv = THETA ** (-torch.arange(0, dims, 2) / dims)
        ang = torch.arange(T)[:, None] * inv[None, :]
        cos, sin = torch.cos(ang), torch.sin(ang)
        half = dims // 2
        a, b, rest = x[..., :half], x[..., half:dims], x[..., dims:]
        return torch.cat([a * cos - b * sin, b * cos + a * sin, rest], -1)

    def full_attn(self, x, a):
        torch = self.torch
        n, Dh = x.shape[0], HEAD_DIM
        qg = self.lin(x, a + ".q_proj").reshape(n, HEADS, 2 * Dh)
        q, gate = qg[..., :Dh], qg[..., Dh:].reshape(n, HEADS * Dh)
        q = self.rms(q) * (1 + self.W[a + ".q_norm.weight"])
        k = self.rms(self.lin(x, a + ".k_proj").reshape(n, KV_HEADS, Dh)) * \
            (1 + self.W[a + ".k_norm.weight"])
        v = self.lin(x, a + ".v_proj").reshape(n, KV_HEADS, Dh)
        q, k, v = q.transpose(0, 1), k.transpose(0, 1), v.transpose(0, 1)
        dims = int(np.float32(Dh) * np.float32(PARTIAL))
        q, k = self.rope(q, dims), self.rope(k, dims)
        rep = HEADS // KV_HEADS
        kk, vv = k.repeat_interleave(rep, 0), v.repeat_interleave(rep, 0)
        s = q @ kk.transpose(1, 2) / np.sqrt(Dh)
        s = s.masked_fill(torch.triu(torch.ones(n, n, dtype=torch.bool), 1), float("-inf"))
        o = (torch.softmax(s, -1) @ vv).transpose(0, 1).reshape(n, HEADS * Dh)
        return self.lin(o * torch.sigmoid(gate), a + ".o_proj")

    def linear_attn(self, x, a):
        torch = self.torch
        n = x.shape[0]
        cd = 2 * HK * DK + HV * DV
        qkv = self.lin(x, a + ".in_proj_qkv")
        z, b, al = self.lin(x, a + ".in_proj_z"), self.lin(x, a + ".in_proj_b"), \
            self.lin(x, a + ".in_proj_a")
        conv = self.W[a + ".conv1d.weight"]
        rows = torch.cat([torch.zeros(KERNEL - 1, cd), qkv], 0)
        c = torch.stack([(rows[t:t + KERNEL] * conv.T).sum(0) for t in range(n)])
        c = c * torch.sigmoid(c)
        q = c[:, :HK * DK].reshape(n, HK, DK)
        k = c[:, HK * DK:2 * HK * DK].reshape(n, HK, DK)
        v = c[:, 2 * HK * DK:].reshape(n, HV, DV)
        s = 1.0 / np.sqrt(DK)
        q = s * s * self.rms(q, 1e-6)
        k = s * self.rms(k, 1e-6)
        g = torch.exp(-torch.exp(self.W[a + ".A_log"]) *
                      torch.nn.functional.softplus(al + self.W[a + ".dt_bias"]))
        beta = torch.sigmoid(b)
        rep = HV // HK
        q, k = q.repeat_interleave(rep, 1), k.repeat_interleave(rep, 1)
        S = torch.zeros(HV, DV, DK)
        ys = []
        for t in range(n):
            S = S * g[t][:, None, None]
            kv = (S * k[t][:, None, :]).sum(-1)
            d = (v[t] - kv) * beta[t][:, None]
            S = S + d[:, :, None] * k[t][:, None, :]
            ys.append((S * q[t][:, None, :]).sum(-1))
        yn = self.rms(torch.stack(ys), 1e-6) * self.W[a + ".norm.weight"]
        o = torch.sigmoid(z.reshape(n, HV, DV)) * yn
        return self.lin(o.reshape(n, HV * DV), a + ".out_proj")

    def moe(self, x, L):
        m = L + ".mlp"
        W = self.W
        stacks = {p: self.torch.stack(W[m + ".switch_mlp.%s_proj" % p])
                  for p in ("gate", "up", "down")}
        shared = {p: W[m + ".shared_expert.%s_proj" % p] for p in ("gate", "up", "down")}
        shared["gate_w"] = W[m + ".shared_expert_gate"]
        ids, w, logits = ref.route_ref(x, W[m + ".gate"], TOP_K)
        top = self.torch.sort(logits, -1, descending=True).values
        self.route_margin = min(self.route_margin, float((top[:, TOP_K - 1] - top[:, TOP_K]).min()))
        return ref.routed_ref(x, ids, w, stacks) + ref.shared_ref(x, shared)

    def ple(self, h, ids, P):
        W, T = self.W, h.shape[0]
        rows = ref.ngram_table_ids(ids, NGRAM, NGRAM_HEADS, self.ck.vocab, BASE, 0, self.ck.seed,
                                   EOS)
        e = W[P + ".table"][self.torch.tensor(rows)].reshape(T, -1)
        ple = {"key": W[P + ".key_proj"], "value": W[P + ".value_proj"],
               "norm_key": W[P + ".norm_key.weight"], "norm_query": W[P + ".norm_query.weight"],
               "norm_conv": W[P + ".norm_conv.weight"], "conv": W[P + ".conv1d.weight"][:, :, None]}
        cfg = {"hc": self.ck.hc, "H": HIDDEN, "order": NGRAM, "Kc": PLE_KERNEL}
        return ref.ple_block_ref(h, e, ple, cfg, EPS)[0]

    def forward(self, ids):
        """Logits [T, V] of every position of one pass over ids from an empty state."""
        self.route_margin = getattr(self, "route_margin", float("inf"))
        W, hc = self.W, self.ck.hc
        h = W["language_model.model.embed_tokens"][self.torch.tensor(ids)].repeat(1, hc)
        for i in range(LAYERS):
            L = "language_model.model.layers.%d" % i
            if i + 1 in PLE_LAYERS:
                h = h + self.ple(h, ids, L + ".ple")
            mixed, gates = self.hc_mix(h, L + ".attn_hyper_connection", True)
            if LAYER_TYPES[i] == "linear_attention":
                o = self.linear_attn(mixed, L + ".linear_attn")
            else:
                o = self.full_attn(mixed, L + ".self_attn")
            h = self.inject(h, o, gates)
            mixed, gates = self.hc_mix(h, L + ".mlp_hyper_connection", True)
            h = self.inject(h, self.moe(mixed, L), gates)
        m, _ = self.hc_mix(h, "language_model.model.hyper_connection_mixer", False)
        return self.lin(m, "language_model.lm_head")

    def greedy(self, prompt, count):
        toks, margin = list(prompt), float("inf")
        for _ in range(count):
            last = self.forward(toks)[-1]
            top = self.torch.topk(last, 2).values
            margin = min(margin, float(top[0] - top[1]))
            toks.append(int(self.torch.argmax(last)))
        return toks[len(prompt):], margin


def write_expected(ck, out, seed):
    import torch
    torch.set_num_threads(1)
    ref = Reference(ck)
    rng = np.random.default_rng(seed + 1000)
    V = ck.vocab
    prompt = [int(t) for t in rng.integers(0, V, 9)]
    decode = [int(t) for t in rng.integers(0, V, 4)]
    ref.route_margin = float("inf")
    every = ref.forward(prompt + decode)
    route_margin = ref.route_margin
    chosen = None
    for _ in range(20):
        gp = [int(t) for t in rng.integers(0, V, 6)]
        toks, margin = ref.greedy(gp, 16)
        if chosen is None or margin > chosen[2]:
            chosen = (gp, toks, margin)
        if margin >= 1e-3:
            break
    with open(os.path.join(out, "expected.json"), "w") as f:
        json.dump({"vocab": V, "prompt": prompt, "decode": decode,
                   "logits": [every[8 + i].tolist() for i in range(5)],
                   "prompt_logits": every[:9].tolist(), "route_margin": route_margin,
                   "greedy_prompt": chosen[0], "greedy": chosen[1], "greedy_margin": chosen[2]},
                  f)


def main(argv):
    if len(argv) < 2:
        raise SystemExit(__doc__)
    out, args = argv[1], argv[2:]

    def opt(name, default):
        return int(args[args.index(name) + 1]) if name in args else default

    seed = opt("--seed", 41)
    ck = Checkpoint(seed, opt("--vocab", 384), opt("--hc", 2), opt("--experts", 8),
                    opt("--expert-width", 64))
    ck.write(out)
    if "--no-expected" not in args:
        write_expected(ck, out, seed)


if __name__ == "__main__":
    main(sys.argv)
