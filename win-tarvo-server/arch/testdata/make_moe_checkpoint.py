#!/usr/bin/python3
"""Writes a tiny random mixture-of-experts checkpoint (Qwen 3 MoE or Mixtral) in the published
quantised layout (config.json, sharded safetensors with index, tokenizer files) and the logits of
an independent numpy forward written from the published models' definitions: a softmax router,
the top k experts with renormalised weights, SwiGLU experts.

usage: make_moe_checkpoint.py VARIANT OUT_DIR [VOCAB]
           (with VOCAB: the variant widened to that vocabulary, no reference; for serving
           through the real tokenizer, whose ids need rows of their own)
       make_moe_checkpoint.py --synthetic OUT_DIR LAYERS EXPERTS HIDDEN EXPERT_WIDTH [--q4_0]
           (random 4-bit weights of the given shapes, no reference, for memory measurements;
           with --q4_0 the values GGUF's Q4_0 blocks hold, for llama.cpp)
       make_moe_checkpoint.py --synthetic-dense OUT_DIR LAYERS EXPERTS HIDDEN EXPERT_WIDTH
           (the dense Qwen 3 of the same active size: the same attention, head and embedding,
           and a dense MLP as wide as the 8 routed experts together; for speed comparisons)
"""
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_dense_checkpoint as dense  # noqa: E402  (quantiser, writer, attention reference)

# name: family, stored dtype, layout options
VARIANTS = {
    # router at 8 bits, experts at 4 bits, every packed tensor with its biases
    "qwen3moe_q4": ("qwen3moe", "f32", {"router": (8, 32), "experts": (4, 64)}),
    # packed tensors without ".biases" (codes times scales only)
    "qwen3moe_nobias": ("qwen3moe", "f32", {"router": (4, 64), "experts": (4, 64),
                                            "nobias": True}),
    # bf16 activations, 2 layers
    "qwen3moe_bf16": ("qwen3moe", "bf16", {"router": (8, 64), "experts": (4, 64), "layers": 2}),
    # Mixtral layout with layer 1 a dense MLP between expert layers
    "mixtral_q4": ("mixtral", "f32", {"router": (4, 64), "experts": (4, 64), "dense": {1}}),
}

EXPERTS, TOP_K, MOE_INTER = 8, 2, 128


class MoeModel(dense.Model):
    def __init__(self, variant, seed, vocab=None):
        fam, dtype, opts = VARIANTS[variant]
        self.moe_fam, self.opts = fam, opts
        # The dense model's table drives its attention, norms and embedding.
        dense.VARIANTS[variant] = ("llama" if fam == "mixtral" else "qwen3", dtype,
                                   False, opts["experts"], {})
        self.experts, self.top_k, self.moe_inter = EXPERTS, TOP_K, MOE_INTER
        self.expert_dense = {}  # stack stem -> [E, out, in] f32 as the reference uses it
        layers = opts.get("layers", 3)
        shape = {"layers": layers}
        if vocab:
            shape["vocab"] = vocab
        super().__init__(variant, seed, shape)

    # --- packed tensors ---
    def packed(self, out, k, bits, group, std):
        if not self.opts.get("nobias"):
            w = self.R(self.normal((out, k), std))
            words, scales, biases = dense.quantize(w, group, bits, self.R)
            return words, scales, biases, dense.dequantize(words, scales, biases, bits)
        codes = self.rng.integers(0, 2**bits, (out, k)).astype(np.uint32)
        scales = self.R(self.normal((out, k // group), 2.0 * std / 2**bits))
        w = (codes.reshape(out, k // group, group) * scales[..., None]).reshape(out, k)
        return dense.pack(codes, bits), scales, None, w.astype(np.float32)

    def put_proj(self, stem, out, k, bits_override=None, embed=False, scale=1.0):
        bits, group = bits_override or self.quant
        words, scales, biases, w = self.packed(out, k, bits, group,
                                               (0.25 if embed else 1.0 / np.sqrt(k)) * scale)
        self.tensors[stem + ".weight"] = (words, "U32")
        self.tensors[stem + ".scales"] = (scales, self.store_dt)
        if biases is not None:
            self.tensors[stem + ".biases"] = (biases, self.store_dt)
        self.dense[stem] = w

    def put_experts(self, stem, out, k):
        bits, group = self.opts["experts"]
        parts = [self.packed(out, k, bits, group, 1.0 / np.sqrt(k)) for _ in range(self.experts)]
        self.tensors[stem + ".weight"] = (np.stack([p[0] for p in parts]), "U32")
        self.tensors[stem + ".scales"] = (np.stack([p[1] for p in parts]), self.store_dt)
        if parts[0][2] is not None:
            self.tensors[stem + ".biases"] = (np.stack([p[2] for p in parts]), self.store_dt)
        self.expert_dense[stem] = np.stack([p[3] for p in parts])

    def is_expert_layer(self, i):
        return i not in self.opts.get("dense", set())

    def moe_prefix(self, i):
        return "model.layers.%d.%s" % (i, "block_sparse_moe." if self.moe_fam == "mixtral"
                                       else "mlp.")

    def build(self):
        super().build()
        h = self.hidden
        for i in range(self.layers):
            if not self.is_expert_layer(i):
                continue
            for name in ("gate_proj", "up_proj", "down_proj"):
                for s in (".weight", ".scales", ".biases"):
                    self.tensors.pop("model.layers.%d.mlp.%s%s" % (i, name, s), None)
            p = self.moe_prefix(i)
            self.put_proj(p + "gate", self.experts, h, bits_override=self.opts["router"])
            self.put_experts(p + "switch_mlp.gate_proj", self.moe_inter, h)
            self.put_experts(p + "switch_mlp.up_proj", self.moe_inter, h)
            self.put_experts(p + "switch_mlp.down_proj", h, self.moe_inter)

    # --- reference: the sparse block as the published models define it ---
    def expert(self, x, p, e):
        def lin(v, stem):
            return self.R(v.astype(np.float64) @ self.expert_dense[p + stem][e].astype(np.float64).T)
        g = lin(x, "switch_mlp.gate_proj")
        u = lin(x, "switch_mlp.up_proj")
        a = self.R(g * self.R(1.0 / (1.0 + np.exp(-g.astype(np.float64)))))
        return lin(self.R(a * u), "switch_mlp.down_proj")

    def mlp(self, x, i):
        if not self.is_expert_layer(i):
            return super().mlp(x, i)
        p = self.moe_prefix(i)
        logits = self.linear(x, p + "gate").astype(np.float64)
        z = np.exp(logits - logits.max(-1, keepdims=True))
        probs = self.R(z / z.sum(-1, keepdims=True)).astype(np.float64)
        out = np.zeros((x.shape[0], self.hidden))
        for r in range(x.shape[0]):
            top = np.argsort(-probs[r], kind="stable")[: self.top_k]
            w = self.R(probs[r][top] / probs[r][top].sum())
            ys = [self.R(w[j] * self.expert(x[r:r + 1], p, e)) for j, e in enumerate(top)]
            out[r] = self.R(np.sum(ys, axis=0))[0]
        return self.R(out)

    def route_margin(self, x, i):
        """Smallest gap between the k-th and the next probability over the rows of x."""
        p = self.moe_prefix(i)
        logits = self.linear(x, p + "gate").astype(np.float64)
        z = np.exp(logits - logits.max(-1, keepdims=True))
        s = np.sort(z / z.sum(-1, keepdims=True), -1)[:, ::-1]
        return float((s[:, self.top_k - 1] - s[:, self.top_k]).min())

    def config(self):
        c = super().config()
        bits, group = self.quant
        q = {"group_size": group, "bits": bits}
        for i in range(self.layers):
            if self.is_expert_layer(i):
                rb, rg = self.opts["router"]
                q[self.moe_prefix(i) + "gate"] = {"group_size": rg, "bits": rb}
        c["quantization"] = q
        c["quantization_config"] = dict(q)
        if self.moe_fam == "mixtral":
            c.update({"architectures": ["MixtralForCausalLM"], "model_type": "mixtral",
                      "num_local_experts": self.experts, "num_experts_per_tok": self.top_k,
                      "intermediate_size": self.inter, "sliding_window": None,
                      "hidden_act": "silu", "router_aux_loss_coef": 0.02})
            # Mixtral's experts are intermediate_size wide; this fixture's dense layer keeps
            # the dense width, so the expert width is taken from the stacks' shapes.
        else:
            c.update({"architectures": ["Qwen3MoeForCausalLM"], "model_type": "qwen3_moe",
                      "num_experts": self.experts, "num_experts_per_tok": self.top_k,
                      "moe_intermediate_size": self.moe_inter, "norm_topk_prob": True,
                      "decoder_sparse_step": 1, "mlp_only_layers": [], "head_dim": self.d,
                      "hidden_act": "silu", "router_aux_loss_coef": 0.001})
        return c


def write_synthetic(out, layers, experts, hidden, inter, dense_equal=False, q4_0=False):
    """Random packed 4-bit words (group 64) with the given shapes: Qwen 3 MoE layout, 8 of
    `experts` routed per token. The expert stacks go to their own shards. With dense_equal, a
    dense Qwen 3 whose MLP has the width of the 8 routed experts instead. With q4_0, values are
    scale * (code - 8), as GGUF's Q4_0 blocks hold them, so llama.cpp can run the same weights."""
    rng = np.random.default_rng(5)
    # The vocabulary is the Qwen 3 tokenizer's, so the server can serve it through that tokenizer.
    heads, kv, d, vocab, group = 8, 2, hidden // 8, 151936, 64
    os.makedirs(out, exist_ok=True)
    config = {
        "architectures": ["Qwen3MoeForCausalLM"], "model_type": "qwen3_moe",
        "hidden_size": hidden, "intermediate_size": inter * 4, "num_hidden_layers": layers,
        "num_attention_heads": heads, "num_key_value_heads": kv, "head_dim": d,
        "vocab_size": vocab, "rms_norm_eps": 1e-6, "rope_theta": 1000000.0,
        "tie_word_embeddings": False, "max_position_embeddings": 4096,
        "num_experts": experts, "num_experts_per_tok": 8, "moe_intermediate_size": inter,
        "norm_topk_prob": True, "decoder_sparse_step": 1, "mlp_only_layers": [],
        "quantization": {"group_size": group, "bits": 4},
    }
    if dense_equal:
        config["architectures"], config["model_type"] = ["Qwen3ForCausalLM"], "qwen3"
        config["intermediate_size"] = 8 * inter
        for key in ("num_experts", "num_experts_per_tok", "moe_intermediate_size",
                    "norm_topk_prob", "decoder_sparse_step", "mlp_only_layers"):
            del config[key]
    with open(os.path.join(out, "config.json"), "w") as f:
        json.dump(config, f, indent=2)

    def proj(tensors, stem, shape):
        rows, k = shape[-2], shape[-1]
        lead = tuple(shape[:-2])
        words = rng.integers(0, 2**32, lead + (rows, k // 8), dtype=np.uint32)
        if q4_0:
            # A code 0 becomes 8, so the codes average 8 and the values, scale * (code - 8),
            # average 0: bit 0 of t is set for each non-zero code, bit 3 of each zero code is set.
            t = words | (words >> np.uint32(1))
            t |= t >> np.uint32(2)
            words |= ((t & np.uint32(0x11111111)) ^ np.uint32(0x11111111)) << np.uint32(3)
            del t
        tensors[stem + ".weight"] = (words, "U32")
        s = np.full(lead + (rows, k // group), 1.0 / (4.6 * np.sqrt(k)), np.float32)
        tensors[stem + ".scales"] = (s, "BF16")
        tensors[stem + ".biases"] = ((-8.0 if q4_0 else -7.5) * s, "BF16")

    weight_map = {}
    shards = [("rest", None)] + [("experts", i) for i in range(layers)]
    for n, (kind, layer) in enumerate(shards):
        tensors = {}
        if kind == "rest":
            proj(tensors, "model.embed_tokens", (vocab, hidden))
            proj(tensors, "lm_head", (vocab, hidden))
            tensors["model.norm.weight"] = (np.ones(hidden, np.float32), "BF16")
            for i in range(layers):
                p = "model.layers.%d." % i
                for name, rows in (("q_proj", heads * d), ("k_proj", kv * d), ("v_proj", kv * d)):
                    proj(tensors, p + "self_attn." + name, (rows, hidden))
                proj(tensors, p + "self_attn.o_proj", (hidden, heads * d))
                for norm in ("self_attn.q_norm", "self_attn.k_norm"):
                    tensors[p + norm + ".weight"] = (np.ones(d, np.float32), "BF16")
                for norm in ("input_layernorm", "post_attention_layernorm"):
                    tensors[p + norm + ".weight"] = (np.ones(hidden, np.float32), "BF16")
                if not dense_equal:
                    proj(tensors, p + "mlp.gate", (experts, hidden))
        elif dense_equal:
            p = "model.layers.%d.mlp." % layer
            proj(tensors, p + "gate_proj", (8 * inter, hidden))
            proj(tensors, p + "up_proj", (8 * inter, hidden))
            proj(tensors, p + "down_proj", (hidden, 8 * inter))
        else:
            p = "model.layers.%d.mlp.switch_mlp." % layer
            proj(tensors, p + "gate_proj", (experts, inter, hidden))
            proj(tensors, p + "up_proj", (experts, inter, hidden))
            proj(tensors, p + "down_proj", (experts, hidden, inter))
        fn = "model-%05d-of-%05d.safetensors" % (n + 1, len(shards))
        dense.write_safetensors(os.path.join(out, fn), tensors)
        for k in tensors:
            weight_map[k] = fn
        del tensors
    with open(os.path.join(out, "model.safetensors.index.json"), "w") as f:
        json.dump({"metadata": {}, "weight_map": weight_map}, f, indent=2)
    tok = os.path.join(dense.TOKENIZERS, "tokenizer-qwen3", "models")
    for fn in ("tokenizer.json", "tokenizer_config.json"):
        src = os.path.join(tok, fn)
        if os.path.exists(src):
            dense.shutil.copyfile(src, os.path.join(out, fn))


def main():
    if sys.argv[1] in ("--synthetic", "--synthetic-dense"):
        out, layers, experts, hidden, inter = sys.argv[2], *map(int, sys.argv[3:7])
        write_synthetic(out, layers, experts, hidden, inter, sys.argv[1] == "--synthetic-dense",
                        "--q4_0" in sys.argv[7:])
        return
    variant, out = sys.argv[1], sys.argv[2]
    vocab = int(sys.argv[3]) if len(sys.argv) > 3 else None
    model = MoeModel(variant, seed=sorted(VARIANTS).index(variant) + 31, vocab=vocab)
    model.write(out)
    if vocab:
        return
    rng = np.random.default_rng(77)
    prompt, decode, steps = dense.teacher_forced(model, rng)
    best = dense.greedy_search(model, rng, 0.0 if model.dtype == "f32" else 0.06)
    expected = {
        "variant": variant,
        "vocab": model.vocab,
        "prompt": prompt,
        "decode": decode,
        "logits": [s.tolist() for s in steps],
        "greedy_prompt": best[0],
        "greedy": best[1],
        "greedy_margin": best[2],
    }
    with open(os.path.join(out, "expected.json"), "w") as f:
        json.dump(expected, f)


if __name__ == "__main__":
    main()
