#!/usr/bin/python3
"""Writes a tiny random DeepSeek-V2 checkpoint in the published quantised layout (config.json,
sharded safetensors with index, the DeepSeek tokenizer files) and the logits of an independent
torch forward written from the published model definition: latent attention expanded to full
per-head keys and values (the unabsorbed form) over a conventional key/value cache, interleaved
rotation of the positional parts with YaRN frequencies and magnitude, a softmax router with top-k
experts and shared experts.

usage: make_deepseek2_checkpoint.py VARIANT OUT_DIR [VOCAB]
           (with VOCAB: the variant widened to that vocabulary, no reference; for serving
           through the real tokenizer)
"""
import json
import math
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_dense_checkpoint as files  # noqa: E402  (quantiser, bf16 rounding, safetensors writer)

HIDDEN, HEADS, LAYERS, VOCAB, INTER = 64, 4, 3, 384, 128
KV_LORA, NOPE, ROPE, V_DIM = 32, 16, 8, 16
EXPERTS, TOP_K, MOE_INTER = 8, 2, 32
BITS, GROUP = 4, 32

VARIANTS = {
    # Shaped like V2-Lite: plain query projection, plain router, renormalised top-k with a
    # scaling factor of exactly 1, mscale equal to mscale_all_dim (no magnitude ratio).
    "lite": {
        "dtype": "f32", "q_lora": None, "router_quant": False, "norm_topk": True,
        "scaling": 1.0, "shared": 2, "first_dense": 1,
        "rope_scaling": {"type": "yarn", "factor": 40, "original_max_position_embeddings": 4096,
                         "beta_fast": 32, "beta_slow": 1, "mscale": 0.707,
                         "mscale_all_dim": 0.707},
    },
    # Shaped like V2: low-rank query, quantised router, raw top-k probabilities scaled by a
    # factor other than 1, default magnitudes (a ratio other than 1, no softmax-scale change).
    "v2": {
        "dtype": "f32", "q_lora": 64, "router_quant": True, "norm_topk": False,
        "scaling": 2.5, "shared": 1, "first_dense": 1,
        "rope_scaling": {"type": "yarn", "factor": 16, "original_max_position_embeddings": 512,
                         "beta_fast": 32, "beta_slow": 1},
    },
}
# The V2 shape stored as the published checkpoints are: bf16 scales, offsets and activations.
VARIANTS["v2_bf16"] = dict(VARIANTS["v2"], dtype="bf16")


class Checkpoint:
    def __init__(self, variant, seed, vocab=None):
        self.variant = variant
        self.opt = VARIANTS[variant]
        self.vocab = vocab or VOCAB
        self.rng = np.random.default_rng(seed)
        self.bf = self.opt["dtype"] == "bf16"
        self.store_dt = "BF16" if self.bf else "F32"
        self.tensors = {}  # name -> (array, safetensors dtype)
        self.ref = {}  # name -> float64 torch tensor as the reference reads it
        self.build()

    def normal(self, shape, std):
        return (self.rng.standard_normal(shape) * std).astype(np.float32)

    def packed(self, stem, out, k, std):
        w = self.normal((out, k), std)
        store = files.bf16 if self.bf else (lambda a: np.asarray(a, np.float32))
        words, scales, biases = files.quantize(w, GROUP, BITS, store)
        self.tensors[stem + ".weight"] = (words, "U32")
        self.tensors[stem + ".scales"] = (scales, self.store_dt)
        self.tensors[stem + ".biases"] = (biases, self.store_dt)
        return files.dequantize(words, scales, biases, BITS)

    def proj(self, stem, out, k, std=None):
        self.ref[stem + ".weight"] = torch.tensor(
            self.packed(stem, out, k, std or 1.0 / math.sqrt(k)), dtype=torch.float64)

    def plain(self, name, a, dt):
        a = files.bf16(a) if dt == "BF16" else np.asarray(a, np.float32)
        self.tensors[name] = (a, dt)
        self.ref[name] = torch.tensor(a, dtype=torch.float64)

    def norm(self, name, width):
        # Norm weights are stored in bf16 in both variants, as the published checkpoints are.
        self.plain(name, 1.0 + self.normal((width,), 0.1), "BF16")

    def build_experts(self, stem, out, k):
        words, scales, biases, dense = [], [], [], []
        for _ in range(EXPERTS):
            dense.append(self.packed("tmp", out, k, 1.0 / math.sqrt(k)))
            words.append(self.tensors.pop("tmp.weight")[0])
            scales.append(self.tensors.pop("tmp.scales")[0])
            biases.append(self.tensors.pop("tmp.biases")[0])
        self.tensors[stem + ".weight"] = (np.stack(words), "U32")
        self.tensors[stem + ".scales"] = (np.stack(scales), self.store_dt)
        self.tensors[stem + ".biases"] = (np.stack(biases), self.store_dt)
        self.ref[stem + ".weight"] = torch.tensor(np.stack(dense), dtype=torch.float64)

    def build(self):
        h, o = HIDDEN, self.opt
        self.proj("model.embed_tokens", self.vocab, h, std=0.25)
        for i in range(LAYERS):
            p = "model.layers.%d." % i
            a = p + "self_attn."
            self.norm(p + "input_layernorm.weight", h)
            self.norm(p + "post_attention_layernorm.weight", h)
            qw = HEADS * (NOPE + ROPE)
            if o["q_lora"]:
                self.proj(a + "q_a_proj", o["q_lora"], h)
                self.norm(a + "q_a_layernorm.weight", o["q_lora"])
                self.proj(a + "q_b_proj", qw, o["q_lora"])
            else:
                self.proj(a + "q_proj", qw, h)
            self.proj(a + "kv_a_proj_with_mqa", KV_LORA + ROPE, h)
            self.norm(a + "kv_a_layernorm.weight", KV_LORA)
            self.proj(a + "kv_b_proj", HEADS * (NOPE + V_DIM), KV_LORA)
            self.proj(a + "o_proj", h, HEADS * V_DIM)
            m = p + "mlp."
            if i < o["first_dense"]:
                self.proj(m + "gate_proj", INTER, h)
                self.proj(m + "up_proj", INTER, h)
                self.proj(m + "down_proj", h, INTER)
                continue
            if o["router_quant"]:
                self.proj(m + "gate", EXPERTS, h, std=0.3)
            else:
                self.plain(m + "gate.weight", self.normal((EXPERTS, h), 0.3), self.store_dt)
            self.build_experts(m + "switch_mlp.gate_proj", MOE_INTER, h)
            self.build_experts(m + "switch_mlp.up_proj", MOE_INTER, h)
            self.build_experts(m + "switch_mlp.down_proj", h, MOE_INTER)
            sw = MOE_INTER * o["shared"]
            self.proj(m + "shared_experts.gate_proj", sw, h)
            self.proj(m + "shared_experts.up_proj", sw, h)
            self.proj(m + "shared_experts.down_proj", h, sw)
        self.norm("model.norm.weight", h)
        # A head of half the usual gain keeps the logits near 1, where bf16 rounding stays under
        # the bf16 tolerance after three layers.
        self.proj("lm_head", self.vocab, h, std=0.5 / math.sqrt(h))

    def config(self):
        o = self.opt
        c = {
            "architectures": ["DeepseekV2ForCausalLM"], "model_type": "deepseek_v2",
            "hidden_size": HIDDEN, "intermediate_size": INTER, "num_hidden_layers": LAYERS,
            "num_attention_heads": HEADS, "num_key_value_heads": HEADS, "vocab_size": self.vocab,
            "rms_norm_eps": 1e-6, "rope_theta": 10000, "max_position_embeddings": 163840,
            "kv_lora_rank": KV_LORA, "q_lora_rank": o["q_lora"], "qk_nope_head_dim": NOPE,
            "qk_rope_head_dim": ROPE, "v_head_dim": V_DIM, "n_routed_experts": EXPERTS,
            "n_shared_experts": o["shared"], "num_experts_per_tok": TOP_K,
            "moe_intermediate_size": MOE_INTER, "moe_layer_freq": 1,
            "first_k_dense_replace": o["first_dense"], "norm_topk_prob": o["norm_topk"],
            "routed_scaling_factor": o["scaling"], "scoring_func": "softmax",
            "topk_method": "greedy", "n_group": 1, "topk_group": 1, "hidden_act": "silu",
            "rope_scaling": o["rope_scaling"], "tie_word_embeddings": False,
            "attention_bias": False, "bos_token_id": 0, "eos_token_id": 1,  # the tokenizer's ids
            "torch_dtype": "bfloat16" if self.bf else "float32",
            "quantization": {"group_size": GROUP, "bits": BITS},
        }
        c["quantization_config"] = dict(c["quantization"])
        return c

    def write(self, out):
        os.makedirs(out, exist_ok=True)
        with open(os.path.join(out, "config.json"), "w") as f:
            json.dump(self.config(), f, indent=2)
        names = sorted(self.tensors)
        shards = [names[: len(names) // 2], names[len(names) // 2:]]
        weight_map = {}
        for n, part in enumerate(shards):
            fn = "model-%05d-of-%05d.safetensors" % (n + 1, len(shards))
            files.write_safetensors(os.path.join(out, fn), {k: self.tensors[k] for k in part})
            for k in part:
                weight_map[k] = fn
        with open(os.path.join(out, "model.safetensors.index.json"), "w") as f:
            json.dump({"metadata": {}, "weight_map": weight_map}, f, indent=2)
        files.copy_tokenizer("deepseek_v3", out)


# --- the reference: the published model definition, in float64 ---------------------------------
def yarn_find_correction_dim(num_rotations, dim, base, max_pos):
    return (dim * math.log(max_pos / (num_rotations * 2 * math.pi))) / (2 * math.log(base))


def yarn_find_correction_range(low_rot, high_rot, dim, base, max_pos):
    low = math.floor(yarn_find_correction_dim(low_rot, dim, base, max_pos))
    high = math.ceil(yarn_find_correction_dim(high_rot, dim, base, max_pos))
    return max(low, 0), min(high, dim - 1)


def yarn_get_mscale(scale=1, mscale=1):
    if scale <= 1:
        return 1.0
    return 0.1 * mscale * math.log(scale) + 1.0


def yarn_linear_ramp_mask(lo, hi, dim):
    if lo == hi:
        hi += 0.001
    return torch.clamp((torch.arange(dim, dtype=torch.float64) - lo) / (hi - lo), 0, 1)


class Reference:
    """The published definition run as the published checkpoints run it: in bf16 for a bf16
    checkpoint (norms, softmaxes and the router in float32, as that definition casts them),
    otherwise in float64."""

    def __init__(self, ck):
        self.ck, self.cfg = ck, ck.config()
        self.dt = torch.bfloat16 if ck.bf else torch.float64
        self.acc = torch.float32 if ck.bf else torch.float64
        self.w = {k: v.to(self.dt) for k, v in ck.ref.items()}
        rs = self.cfg["rope_scaling"]
        dim, base = ROPE, float(self.cfg["rope_theta"])
        s = rs["factor"]
        pos_freqs = base ** (torch.arange(0, dim, 2, dtype=torch.float64) / dim)
        freq_extra = 1.0 / pos_freqs
        freq_inter = 1.0 / (s * pos_freqs)
        low, high = yarn_find_correction_range(rs.get("beta_fast", 32), rs.get("beta_slow", 1),
                                               dim, base,
                                               rs["original_max_position_embeddings"])
        inv_freq_mask = 1.0 - yarn_linear_ramp_mask(low, high, dim // 2)
        self.inv_freq = freq_inter * (1 - inv_freq_mask) + freq_extra * inv_freq_mask
        self.mscale = yarn_get_mscale(s, rs.get("mscale", 1)) / yarn_get_mscale(
            s, rs.get("mscale_all_dim", 0))
        self.softmax_scale = (NOPE + ROPE) ** -0.5
        m_all = rs.get("mscale_all_dim", 0)
        if m_all:
            f = yarn_get_mscale(s, m_all)
            self.softmax_scale = self.softmax_scale * f * f
        self.reset()

    def reset(self):
        self.keys = [None] * LAYERS
        self.values = [None] * LAYERS
        self.pos = 0

    def linear(self, x, stem):
        return x @ self.w[stem + ".weight"].T

    def rms(self, x, name):
        x = x.to(self.acc)
        var = (x * x).mean(-1, keepdim=True)
        return self.w[name] * (x * torch.rsqrt(var + self.cfg["rms_norm_eps"])).to(self.dt)

    def mlp(self, x, p):
        g = self.linear(x, p + "gate_proj")
        return self.linear(torch.nn.functional.silu(g) * self.linear(x, p + "up_proj"),
                           p + "down_proj")

    def rotate(self, x, positions):
        # x [heads, L, d]: pairs (2j, 2j+1) are de-interleaved, then rotated as halves.
        hh, L, d = x.shape
        x = x.view(hh, L, d // 2, 2).transpose(3, 2).reshape(hh, L, d)
        freqs = torch.outer(positions, self.inv_freq)
        emb = torch.cat((freqs, freqs), -1)
        cos, sin = (emb.cos() * self.mscale).to(self.dt), (emb.sin() * self.mscale).to(self.dt)
        x1, x2 = x[..., : d // 2], x[..., d // 2:]
        return x * cos + torch.cat((-x2, x1), -1) * sin

    def attention(self, x, i):
        a = "model.layers.%d.self_attn." % i
        L = x.shape[0]
        if self.cfg["q_lora_rank"]:
            q = self.linear(self.rms(self.linear(x, a + "q_a_proj"), a + "q_a_layernorm.weight"),
                            a + "q_b_proj")
        else:
            q = self.linear(x, a + "q_proj")
        q = q.view(L, HEADS, NOPE + ROPE).transpose(0, 1)
        q_nope, q_pe = q[..., :NOPE], q[..., NOPE:]
        ckv = self.linear(x, a + "kv_a_proj_with_mqa")
        c, k_pe = ckv[:, :KV_LORA], ckv[:, KV_LORA:].view(1, L, ROPE)
        kv = self.linear(self.rms(c, a + "kv_a_layernorm.weight"), a + "kv_b_proj")
        kv = kv.view(L, HEADS, NOPE + V_DIM).transpose(0, 1)
        k_nope, v = kv[..., :NOPE], kv[..., NOPE:]
        positions = torch.arange(self.pos, self.pos + L, dtype=torch.float64)
        q_pe, k_pe = self.rotate(q_pe, positions), self.rotate(k_pe, positions)
        qs = torch.cat((q_nope, q_pe), -1)
        ks = torch.cat((k_nope, k_pe.expand(HEADS, L, ROPE)), -1)
        if self.keys[i] is not None:
            ks = torch.cat((self.keys[i], ks), 1)
            v = torch.cat((self.values[i], v), 1)
        self.keys[i], self.values[i] = ks, v
        T = ks.shape[1]
        scores = (qs @ ks.transpose(1, 2)) * self.softmax_scale
        visible = torch.arange(T)[None, :] <= (torch.arange(L)[:, None] + T - L)
        scores = scores.masked_fill(~visible, float("-inf"))
        out = torch.softmax(scores, -1, dtype=self.acc).to(self.dt) @ v
        return self.linear(out.transpose(0, 1).reshape(L, HEADS * V_DIM), a + "o_proj")

    def moe(self, x, i):
        m = "model.layers.%d.mlp." % i
        scores = torch.softmax(x.to(self.acc) @ self.w[m + "gate.weight"].to(self.acc).T, -1)
        topk_w, topk_i = torch.topk(scores, TOP_K, -1, sorted=False)
        if TOP_K > 1 and self.cfg["norm_topk_prob"]:
            topk_w = topk_w / (topk_w.sum(-1, keepdim=True) + 1e-20)
        else:
            topk_w = topk_w * self.cfg["routed_scaling_factor"]
        y = torch.zeros(x.shape, dtype=self.acc)
        for r in range(x.shape[0]):
            for j in range(TOP_K):
                e = int(topk_i[r, j])
                xr = x[r:r + 1]
                g = xr @ self.w[m + "switch_mlp.gate_proj.weight"][e].T
                u = xr @ self.w[m + "switch_mlp.up_proj.weight"][e].T
                d = (torch.nn.functional.silu(g) * u) @ self.w[m + "switch_mlp.down_proj.weight"][e].T
                y[r] += topk_w[r, j] * d[0].to(self.acc)
        return y.to(self.dt) + self.mlp(x, m + "shared_experts.")

    def route_margin(self, x, i):
        m = "model.layers.%d.mlp." % i
        logits = x.to(torch.float64) @ self.w[m + "gate.weight"].to(torch.float64).T
        s = torch.sort(torch.softmax(logits, -1), -1, descending=True)[0]
        return float((s[:, TOP_K - 1] - s[:, TOP_K]).min())

    def forward(self, tokens):
        h = self.w["model.embed_tokens.weight"][torch.tensor(tokens)]
        self.margin = float("inf")
        for i in range(LAYERS):
            p = "model.layers.%d." % i
            h = h + self.attention(self.rms(h, p + "input_layernorm.weight"), i)
            x = self.rms(h, p + "post_attention_layernorm.weight")
            if i < self.cfg["first_k_dense_replace"]:
                h = h + self.mlp(x, p + "mlp.")
            else:
                self.margin = min(self.margin, self.route_margin(x, i))
                h = h + self.moe(x, i)
        self.pos += len(tokens)
        logits = self.linear(self.rms(h[-1:], "model.norm.weight"), "lm_head")[0]
        return logits.to(torch.float64).numpy()


def top_gap(logits):
    s = np.sort(logits)[::-1]
    return float(s[0] - s[1])


def main():
    variant, out = sys.argv[1], sys.argv[2]
    vocab = int(sys.argv[3]) if len(sys.argv) > 3 else None
    ck = Checkpoint(variant, seed=sorted(VARIANTS).index(variant) + 51, vocab=vocab)
    ck.write(out)
    if vocab:
        return
    ref = Reference(ck)
    rng = np.random.default_rng(91)
    # Prompts whose routing has a clear winner at the k-th place, so that rounding never flips
    # an expert choice between the reference and the forward under test.
    need_route = 1e-3 if ck.bf else 1e-5
    chosen = None
    for _ in range(30):
        prompt = [int(t) for t in rng.integers(0, ck.vocab, 9)]
        decode = [int(t) for t in rng.integers(0, ck.vocab, 4)]
        ref.reset()
        steps, route_low = [ref.forward(prompt)], ref.margin
        for t in decode:
            steps.append(ref.forward([t]))
            route_low = min(route_low, ref.margin)
        if chosen is None or route_low > chosen[3]:
            chosen = (prompt, decode, steps, route_low)
        if route_low >= need_route:
            break
    prompt, decode, steps, route_low = chosen
    # A greedy run whose top two logits stay apart and whose routing stays clear at every step.
    # (A bf16 run is not compared token by token: rounding there is near the gaps of this head.)
    need = 1e-3
    best = None
    for _ in range(1 if ck.bf else 60):
        gp = [int(t) for t in rng.integers(0, ck.vocab, 6)]
        ref.reset()
        lg = ref.forward(gp)
        toks, low, rlow = [], float("inf"), ref.margin
        for k in range(16):
            low = min(low, top_gap(lg))
            toks.append(int(np.argmax(lg)))
            if k < 15:
                lg = ref.forward([toks[-1]])
                rlow = min(rlow, ref.margin)
        score = min(low / need, rlow / need_route)
        if best is None or score > best[3]:
            best = (gp, toks, low, score)
        if score >= 1.0:
            break
    expected = {
        "variant": variant, "dtype": ck.opt["dtype"], "vocab": ck.vocab, "prompt": prompt,
        "decode": decode, "logits": [s.tolist() for s in steps], "route_margin": route_low,
        "greedy_prompt": best[0], "greedy": best[1], "greedy_margin": best[2],
    }
    with open(os.path.join(out, "expected.json"), "w") as f:
        json.dump(expected, f)


if __name__ == "__main__":
    torch.set_num_threads(2)
    main()
