#!/usr/bin/python3
"""Writes a tiny random Qwen 3.5 dense checkpoint (hybrid: gated DeltaNet linear-attention layers
and full-attention layers) in the published layout: config.json with "text_config" and
"rope_parameters", "language_model.model.*" tensor names, convolution kernels stored
(out, 1, K), sharded safetensors with an index, the Qwen 3 tokenizer files; and expected.json,
the logits of the float64 forward in qwen35_reference.py over the written files.

usage: make_qwen35_checkpoint.py VARIANT OUT_DIR [--seed N] [--vocab V] [--no-expected]
                                 [--mtp SIDECAR [repeat|random]]
       make_qwen35_checkpoint.py --list        (the variants, one a line)

Shapes: hidden 64, 4 layers (linear, linear, linear, full attention), MLP width 128, vocabulary
384; full attention with 4 query heads and 2 key/value heads of 16, a quarter of each head
rotated; linear attention with 2 key heads and 4 value heads of 16, a convolution of 4 taps.
The "vl_" variant adds a vision tower under "vision_tower." (see VIT_* below) with its
"vision_config", image token ids and preprocessor_config.json.
The "moe_" variants are the mixture-of-experts member: every layer's MLP is a router over 8
experts (2 a token) with 4-bit expert stacks under ".mlp.switch_mlp." (leading axis the
expert; one tensor per expert, tagged ".e000" ..., in "moe_per_expert"), beside a shared expert
of width 64 and its one-output gate.
expected.json holds a 9-token prompt, 4 decode tokens and the logits after each call, and a
16-token greedy run from a 6-token prompt whose top two logits stay apart (and, for the expert
variants, whose routing never comes near a tie: "route_margin", the smallest gap between the
router logits of the last chosen and the first passed-over expert). --vocab V widens
the embedding and the head to V rows (the Qwen 3 tokenizer's 151936, for a server to load it
with its own tokenizer); the default of 384 gives the same files as before.
"""
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_dense_checkpoint as files  # noqa: E402  (quantiser, bf16 rounding, shard writer)

HIDDEN, LAYERS, INTER, VOCAB = 64, 4, 128, 384
LAYER_TYPES = ["linear_attention", "linear_attention", "linear_attention", "full_attention"]
HEADS, KV_HEADS, HEAD_DIM, PARTIAL, THETA, EPS = 4, 2, 16, 0.25, 100000.0, 1e-6
HK, HV, DK, DV, KERNEL = 2, 4, 16, 16, 4
# The embedding (and so a tied head) has the spread of an untied head: logits near 1, where the
# rounding of a bf16 forward stays well inside the bf16 tolerance after four layers.
EMBED_STD = 0.0625
QK_NOISE = 0.3  # how far a head's query projection lies from its key projection
RANK = 8  # of the low-rank projection
EXPERTS, TOP_K, MOE_INTER, SHARED_INTER = 8, 2, 64, 64
ROUTER_STD = 2.0  # router logits spread well apart, so that routing ties are rare

# name: stored dtype, tied head, packing of the projections and the embedding, head name
VARIANTS = {
    # float32, no packing, the head under "language_model.lm_head"
    "f32": {"dtype": "f32", "tied": False, "head": "language_model.lm_head"},
    # bf16, the head is the embedding; every projection and the embedding at 4 bits (groups of
    # 64), layer 0's down projection at 8 bits (groups of 32) by a per-tensor entry, and layer
    # 1's linear-attention output projection a low-rank pair with a bias
    "bf16_q4": {"dtype": "bf16", "tied": True, "quant": (4, 64),
                "mixed": {"language_model.model.layers.0.mlp.down_proj": (8, 32)},
                "lowrank": "language_model.model.layers.1.linear_attn.out_proj"},
    # float32, the embedding (and so the tied head) affine 1-bit in groups of 32
    "embed1": {"dtype": "f32", "tied": True, "embed_quant": (1, 32)},
    # mode "ternary": every projection and the head ternary in groups of 32 (scales only), the
    # embedding dense
    "ternary": {"dtype": "f32", "tied": False, "head": "language_model.lm_head", "ternary": 32},
    # bf16, no packing, the head under "lm_head" without the "language_model." prefix
    "lm_head": {"dtype": "bf16", "tied": False, "head": "lm_head"},
    # bf16, every projection, the embedding and the separate head under
    # "language_model.lm_head" at 4 bits (groups of 64)
    "untied_q4": {"dtype": "bf16", "tied": False, "quant": (4, 64),
                  "head": "language_model.lm_head"},
    # mixture of experts, float32: dense projections, experts affine 4-bit in groups of 64
    "moe_f32": {"dtype": "f32", "tied": False, "head": "language_model.lm_head",
                "experts": (4, 64)},
    # as moe_f32, the experts 4-bit in groups of 32 with scales only (no ".biases")
    "moe_nobias": {"dtype": "f32", "tied": False, "head": "language_model.lm_head",
                   "experts": (4, 32), "expert_biases": False},
    # as moe_f32, every expert tensor stored per expert ("...gate_proj.weight.e003")
    "moe_per_expert": {"dtype": "f32", "tied": False, "head": "language_model.lm_head",
                       "experts": (4, 64), "per_expert": True},
    # mixture of experts, bf16, tied head: every projection, the router, the shared expert, the
    # embedding and the experts affine 4-bit in groups of 64
    "moe_bf16_q4": {"dtype": "bf16", "tied": True, "quant": (4, 64), "experts": (4, 64)},
}
# The default seeds follow this order, so that a variant added below keeps the others' files.
SEED_ORDER = sorted(VARIANTS)

# float32, the embedding (and so the tied head) at 4 bits in groups of 64, nothing else packed
VARIANTS["q4_f32"] = {"dtype": "f32", "tied": True, "embed_quant": (4, 64)}
SEED_ORDER.append("q4_f32")
# vision-language: f32 with a vision tower ("vision_tower.*", float32), "vision_config" and the
# image token ids in config.json, and preprocessor_config.json with the image normalisation
VARIANTS["vl_f32"] = {"dtype": "f32", "tied": False, "head": "language_model.lm_head",
                      "vision": True}
SEED_ORDER.append("vl_f32")
# as "ternary", with the embedding (and so the tied head) ternary in groups of 32 as well
VARIANTS["ternary_embed"] = {"dtype": "f32", "tied": True, "ternary": 32, "embed_ternary": True}
SEED_ORDER.append("ternary_embed")

# The tower: width 32 in 16 heads, two blocks, 14 x 14 patches over 2 frames, an 8 x 8 position
# grid (images up to 112 x 112 after resizing), cells of 2 x 2 merged to the model's width.
VIT_D, VIT_DEPTH, VIT_PATCH, VIT_TP, VIT_GRID, VIT_MERGE, VIT_MLP, VIT_MERGER = \
    32, 2, 14, 2, 8, 2, 64, 128
IMAGE_MEAN = [0.5, 0.45, 0.4]
IMAGE_STD = [0.25, 0.3, 0.27]


class Checkpoint:
    def __init__(self, variant, seed, vocab=VOCAB):
        self.variant, self.o = variant, VARIANTS[variant]
        self.vocab = vocab
        self.bf = self.o["dtype"] == "bf16"
        self.store_dt = "BF16" if self.bf else "F32"
        self.store = files.bf16 if self.bf else (lambda a: np.asarray(a, np.float32))
        self.rng = np.random.default_rng(seed)
        self.tensors = {}  # name -> (array, safetensors dtype)
        self.build()

    def normal(self, shape, std):
        return (self.rng.standard_normal(shape) * std).astype(np.float32)

    def plain(self, name, a, dt=None):
        dt = dt or self.store_dt
        self.tensors[name] = (self.store(a) if dt == "BF16" else np.asarray(a, np.float32), dt)

    def norm(self, name, width):
        self.plain(name, 1.0 + self.normal((width,), 0.1))

    def proj(self, stem, out, k, std=None, embed=False, weight=None):
        w = weight if weight is not None else self.normal(
            (out, k), std if std is not None else 1.0 / np.sqrt(k))
        o = self.o
        if embed and not o.get("embed_ternary"):
            packing = o.get("embed_quant") or o.get("quant")
        elif stem == o.get("lowrank"):
            # The product of the two factors stands in for the matrix; a bias rides on it.
            self.plain(stem + ".lr_b", self.normal((RANK, k), 1.0 / np.sqrt(k)))
            self.plain(stem + ".lr_a", self.normal((out, RANK), 1.0 / np.sqrt(RANK)))
            self.plain(stem + ".bias", self.normal((out,), 0.1))
            return
        elif o.get("ternary"):
            words, scales, _ = files.ternary_quantize(w, o["ternary"])
            self.tensors[stem + ".weight"] = (words, "U32")
            self.tensors[stem + ".scales"] = (scales, "F32")
            return
        else:
            packing = o.get("mixed", {}).get(stem) or o.get("quant")
        if packing is None:
            self.plain(stem + ".weight", w)
            return
        bits, group = packing
        words, scales, biases = files.quantize(w, group, bits, self.store)
        self.tensors[stem + ".weight"] = (words, "U32")
        self.tensors[stem + ".scales"] = (scales, self.store_dt)
        self.tensors[stem + ".biases"] = (biases, self.store_dt)

    def build(self):
        h = HIDDEN
        self.proj("language_model.model.embed_tokens", self.vocab, h, std=EMBED_STD, embed=True)
        conv_dim = 2 * HK * DK + HV * DV
        for i in range(LAYERS):
            p = "language_model.model.layers.%d." % i
            self.norm(p + "input_layernorm.weight", h)
            self.norm(p + "post_attention_layernorm.weight", h)
            if LAYER_TYPES[i] == "linear_attention":
                a = p + "linear_attn."
                # Queries lean towards the keys of their head, so that reading the state back
                # gives outputs well clear of zero: the gated norm divides by their size, and a
                # head near zero would turn rounding noise into output.
                qkv = self.normal((conv_dim, h), 1.0 / np.sqrt(h))
                kd = HK * DK
                qkv[:kd] = qkv[kd:2 * kd] + QK_NOISE * qkv[:kd]
                self.proj(a + "in_proj_qkv", conv_dim, h, weight=qkv)
                self.proj(a + "in_proj_z", HV * DV, h)
                self.proj(a + "in_proj_b", HV, h)
                self.proj(a + "in_proj_a", HV, h)
                conv = self.normal((conv_dim, 1, KERNEL), 0.5)
                conv[:kd] = conv[kd:2 * kd] + QK_NOISE * conv[:kd]
                self.plain(a + "conv1d.weight", conv)
                # Decay rates between 1 and 8 and biases that keep most of the state per step.
                self.plain(a + "A_log", np.log(self.rng.uniform(1.0, 8.0, HV)), "F32")
                self.plain(a + "dt_bias", self.rng.uniform(-3.0, 0.0, HV))
                self.norm(a + "norm.weight", DV)
                self.proj(a + "out_proj", h, HV * DV)
            else:
                a = p + "self_attn."
                self.proj(a + "q_proj", 2 * HEADS * HEAD_DIM, h)
                self.proj(a + "k_proj", KV_HEADS * HEAD_DIM, h)
                self.proj(a + "v_proj", KV_HEADS * HEAD_DIM, h)
                self.norm(a + "q_norm.weight", HEAD_DIM)
                self.norm(a + "k_norm.weight", HEAD_DIM)
                self.proj(a + "o_proj", h, HEADS * HEAD_DIM)
            if self.o.get("experts"):
                self.moe_block(p + "mlp.")
            else:
                self.proj(p + "mlp.gate_proj", INTER, h)
                self.proj(p + "mlp.up_proj", INTER, h)
                self.proj(p + "mlp.down_proj", h, INTER)
        self.norm("language_model.model.norm.weight", h)
        if not self.o["tied"]:
            self.proj(self.o["head"], self.vocab, h, std=0.5 / np.sqrt(h))
        if self.o.get("vision"):
            self.vision_tower()

    def vision_tower(self):
        d, f = VIT_D, VIT_MLP
        t = lambda name, a: self.plain("vision_tower." + name, a, "F32")  # noqa: E731
        t("patch_embed.proj.weight",
          self.normal((d, VIT_TP, VIT_PATCH, VIT_PATCH, 3), 1.0 / np.sqrt(VIT_TP * 3 * 196)))
        t("pos_embed.weight", self.normal((VIT_GRID * VIT_GRID, d), 0.5))
        for i in range(VIT_DEPTH):
            b = "blocks.%d." % i
            for n in ("norm1", "norm2"):
                t(b + n + ".weight", 1.0 + self.normal((d,), 0.1))
                t(b + n + ".bias", self.normal((d,), 0.1))
            for stem, out, k in (("attn.qkv", 3 * d, d), ("attn.proj", d, d),
                                 ("mlp.linear_fc1", f, d), ("mlp.linear_fc2", d, f)):
                t(b + stem + ".weight", self.normal((out, k), 1.0 / np.sqrt(k)))
                t(b + stem + ".bias", self.normal((out,), 0.1))
        t("merger.norm.weight", 1.0 + self.normal((d,), 0.1))
        t("merger.norm.bias", self.normal((d,), 0.1))
        k = VIT_MERGE * VIT_MERGE * d
        t("merger.linear_fc1.weight", self.normal((VIT_MERGER, k), 1.0 / np.sqrt(k)))
        t("merger.linear_fc1.bias", self.normal((VIT_MERGER,), 0.1))
        # Rows of the embedding's spread, so that the spliced rows sit among the token rows.
        t("merger.linear_fc2.weight",
          self.normal((HIDDEN, VIT_MERGER), EMBED_STD * 4 / np.sqrt(VIT_MERGER)))
        t("merger.linear_fc2.bias", self.normal((HIDDEN,), 0.01))

    def experts(self, stem, out, k):
        """A stack of EXPERTS packed matrices [out, k] under stem ("...switch_mlp.up_proj")."""
        bits, group = self.o["experts"]
        parts = []
        for _ in range(EXPERTS):
            w = self.normal((out, k), 1.0 / np.sqrt(k))
            if self.o.get("expert_biases", True):
                parts.append(files.quantize(w, group, bits, self.store))
            else:
                # Scales only: codes around the middle of the range, so that the values centre
                # on zero with no bias to carry them there.
                codes = self.rng.integers(0, 2**bits, (out, k)).astype(np.uint32)
                scales = self.store(np.abs(self.normal((out, k // group), 1.0 / np.sqrt(k)))
                                    / 2**bits)
                parts.append((files.pack(codes, bits), scales, None))
        for n, (suffix, dt) in enumerate(((".weight", "U32"), (".scales", self.store_dt),
                                          (".biases", self.store_dt))):
            if parts[0][n] is None:
                continue
            if self.o.get("per_expert"):
                for e, part in enumerate(parts):
                    self.tensors[stem + suffix + ".e%03d" % e] = (part[n], dt)
            else:
                self.tensors[stem + suffix] = (np.stack([part[n] for part in parts]), dt)

    def moe_block(self, m):
        h = HIDDEN
        self.proj(m + "gate", EXPERTS, h, std=ROUTER_STD / np.sqrt(h))
        self.experts(m + "switch_mlp.gate_proj", MOE_INTER, h)
        self.experts(m + "switch_mlp.up_proj", MOE_INTER, h)
        self.experts(m + "switch_mlp.down_proj", h, MOE_INTER)
        self.proj(m + "shared_expert.gate_proj", SHARED_INTER, h)
        self.proj(m + "shared_expert.up_proj", SHARED_INTER, h)
        self.proj(m + "shared_expert.down_proj", h, SHARED_INTER)
        self.proj(m + "shared_expert_gate", 1, h)

    def config(self):
        o = self.o
        text = {
            "model_type": "qwen3_5_text", "hidden_size": HIDDEN, "intermediate_size": INTER,
            "num_hidden_layers": LAYERS, "num_attention_heads": HEADS,
            "num_key_value_heads": KV_HEADS, "head_dim": HEAD_DIM, "vocab_size": self.vocab,
            "rms_norm_eps": EPS, "hidden_act": "silu", "max_position_embeddings": 4096,
            "layer_types": LAYER_TYPES, "full_attention_interval": 4, "attn_output_gate": True,
            "linear_key_head_dim": DK, "linear_num_key_heads": HK,
            "linear_value_head_dim": DV, "linear_num_value_heads": HV,
            "linear_conv_kernel_dim": KERNEL, "tie_word_embeddings": o["tied"],
            "rope_parameters": {"rope_type": "default", "rope_theta": THETA,
                                "partial_rotary_factor": PARTIAL},
            "dtype": "bfloat16" if self.bf else "float32",
        }
        arch, model_type = "Qwen3_5ForConditionalGeneration", "qwen3_5"
        if o.get("experts"):
            arch, model_type = "Qwen3_5MoeForConditionalGeneration", "qwen3_5_moe"
            text.update({"model_type": "qwen3_5_moe_text", "num_experts": EXPERTS,
                         "num_experts_per_tok": TOP_K, "moe_intermediate_size": MOE_INTER,
                         "shared_expert_intermediate_size": SHARED_INTER,
                         "norm_topk_prob": True})
            del text["intermediate_size"]
        c = {"architectures": [arch], "model_type": model_type,
             "tie_word_embeddings": o["tied"], "text_config": text}
        q = None
        if o.get("quant"):
            q = {"group_size": o["quant"][1], "bits": o["quant"][0]}
            for stem, (bits, group) in o.get("mixed", {}).items():
                q[stem] = {"group_size": group, "bits": bits}
        elif o.get("embed_quant"):
            q = {"group_size": o["embed_quant"][1], "bits": o["embed_quant"][0]}
        elif o.get("ternary"):
            q = {"group_size": o["ternary"], "bits": 2, "mode": "ternary"}
        elif o.get("experts"):
            q = {"group_size": o["experts"][1], "bits": o["experts"][0]}
        if q is not None:
            c["quantization"] = q
            c["quantization_config"] = dict(q)
        if o.get("vision"):
            c["vision_config"] = {
                "model_type": "qwen3_5", "depth": VIT_DEPTH, "hidden_size": VIT_D,
                "num_heads": 16, "intermediate_size": VIT_MLP, "patch_size": VIT_PATCH,
                "temporal_patch_size": VIT_TP, "spatial_merge_size": VIT_MERGE,
                "num_position_embeddings": VIT_GRID * VIT_GRID, "out_hidden_size": HIDDEN,
                "in_channels": 3}
            c.update({"image_token_id": 151655, "video_token_id": 151656,
                      "vision_start_token_id": 151652, "vision_end_token_id": 151653})
        return c

    def write(self, out):
        os.makedirs(out, exist_ok=True)
        with open(os.path.join(out, "config.json"), "w") as f:
            json.dump(self.config(), f, indent=2)
        files.write_sharded(out, self.tensors, count=3)
        files.copy_tokenizer("qwen3", out)
        if self.o.get("vision"):
            with open(os.path.join(out, "preprocessor_config.json"), "w") as f:
                json.dump({"image_mean": IMAGE_MEAN, "image_std": IMAGE_STD,
                           "patch_size": VIT_PATCH, "merge_size": VIT_MERGE,
                           "temporal_patch_size": VIT_TP}, f, indent=2)


def write_expected(out, seed):
    import qwen35_reference as reference  # torch: only for the expected logits
    reference.torch.set_num_threads(1)
    ref = reference.Reference(out)
    vocab = ref.c.vocab
    moe = ref.moe
    rng = np.random.default_rng(seed + 1000)
    # Routing is a discrete choice: a token whose last chosen and first passed-over experts lie
    # this close in router logits could be routed either way by a forward that rounds
    # differently, so prompts are drawn until every routing stays clear of it.
    need_route = (0.03 if ref.dtype == "bf16" else 1e-3) if moe else 0.0
    for _ in range(400 if moe else 1):
        prompt = [int(t) for t in rng.integers(0, vocab, 9)]
        decode = [int(t) for t in rng.integers(0, vocab, 4)]
        ref.reset()
        steps = [ref.forward(prompt)]
        for t in decode:
            steps.append(ref.forward([t]))
        if ref.route_margin >= need_route:
            break
    prompt_margin = ref.route_margin
    # A greedy run whose top two logits stay apart; for bf16 also one that the forward with
    # bf16 rounding at every step repeats token for token, the nearest stand-in here for a bf16
    # forward under test.
    stored = reference.Reference(out, stored=True) if ref.dtype == "bf16" else None
    # With experts the routing margin above is the scarcer one; a bf16 greedy run then needs
    # only to stay a few bf16 steps clear of a tie.
    need = (0.03 if moe else 0.12) if stored else 1e-3
    best = None
    if moe:
        # Attempts given up at the first step that misses a margin, then, should none pass,
        # whole runs of which the best is kept.
        for _ in range(400):
            gp = [int(t) for t in rng.integers(0, vocab, 6)]
            run = ref.greedy(gp, 16, give_up=(need, need_route))
            if run is not None and (ref.shadow is not None or stored is None):
                best = (gp, run[0], run[1], (True, run[1]), ref.route_margin)
                break
    for _ in range(0 if best else 60):
        gp = [int(t) for t in rng.integers(0, vocab, 6)]
        toks, margin = ref.greedy(gp, 16)
        route_ok = ref.route_margin >= need_route
        if ref.shadow is not None:
            agrees = ref.shadow_agrees
        else:
            agrees = stored is None or stored.greedy(gp, 16)[0] == toks
        score = (agrees and route_ok, margin)
        if best is None or score > best[3]:
            best = (gp, toks, margin, score, ref.route_margin)
        if agrees and route_ok and margin >= need:
            break
    expected = {
        "dtype": ref.dtype, "vocab": vocab, "prompt": prompt, "decode": decode,
        "logits": [s.tolist() for s in steps], "greedy_prompt": best[0], "greedy": best[1],
        "greedy_margin": best[2], "greedy_rounding_agrees": best[3][0],
    }
    if moe:
        expected["route_margin"] = min(prompt_margin, best[4])
    with open(os.path.join(out, "expected.json"), "w") as f:
        json.dump(expected, f)


MTP_NORMS = ("mtp.pre_fc_norm_embedding.weight", "mtp.pre_fc_norm_hidden.weight",
             "mtp.layers.0.input_layernorm.weight", "mtp.layers.0.post_attention_layernorm.weight",
             "mtp.layers.0.self_attn.q_norm.weight", "mtp.layers.0.self_attn.k_norm.weight",
             "mtp.norm.weight")


def write_mtp_sidecar(ckpt, path, head, seed):
    """The multi-token-prediction head as a sidecar file: every "mtp." projection packed as the
    checkpoint's projections are (4 bits in groups of 64 where they are not packed), the norms in
    the one-plus form (stored minus one, no "norm_shift" metadata). head "random" draws every
    weight; head "repeat" makes the head predict the token it is given: "mtp.fc" passes the
    normed embedding through, and the attention and MLP outputs are zero."""
    rng = np.random.default_rng(seed + 500)
    o, h = ckpt.o, HIDDEN
    tensors = {}

    def normal(shape, std):
        return (rng.standard_normal(shape) * std).astype(np.float32)

    def proj(stem, out, k, w=None):
        w = normal((out, k), 1.0 / np.sqrt(k)) if w is None else w.astype(np.float32)
        if o.get("ternary"):
            words, scales, _ = files.ternary_quantize(w, o["ternary"])
            tensors[stem + ".weight"] = (words, "U32")
            tensors[stem + ".scales"] = (scales, "F32")
            return
        bits, group = o.get("quant") or (4, 64)
        words, scales, biases = files.quantize(w, group, bits, ckpt.store)
        tensors[stem + ".weight"] = (words, "U32")
        tensors[stem + ".scales"] = (scales, ckpt.store_dt)
        tensors[stem + ".biases"] = (biases, ckpt.store_dt)

    repeat = head == "repeat"
    for name in MTP_NORMS:
        width = HEAD_DIM if name.endswith(("q_norm.weight", "k_norm.weight")) else h
        w = np.ones(width, np.float32) if repeat else 1.0 + normal((width,), 0.1)
        tensors[name] = (ckpt.store(w - 1.0), ckpt.store_dt)
    fc = None
    if repeat:
        fc = np.zeros((h, 2 * h), np.float32)
        fc[:, :h] = np.eye(h)
    proj("mtp.fc", h, 2 * h, fc)
    a = "mtp.layers.0.self_attn."
    proj(a + "q_proj", 2 * HEADS * HEAD_DIM, h)
    proj(a + "k_proj", KV_HEADS * HEAD_DIM, h)
    proj(a + "v_proj", KV_HEADS * HEAD_DIM, h)
    proj(a + "o_proj", h, HEADS * HEAD_DIM,
         np.zeros((h, HEADS * HEAD_DIM), np.float32) if repeat else None)
    m = "mtp.layers.0.mlp."
    proj(m + "gate_proj", INTER, h)
    proj(m + "up_proj", INTER, h)
    proj(m + "down_proj", h, INTER, np.zeros((h, INTER), np.float32) if repeat else None)
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    files.write_safetensors(path, tensors)


def main(argv):
    if len(argv) == 2 and argv[1] == "--list":
        print("\n".join(sorted(VARIANTS)))
        return
    if len(argv) < 3 or argv[1] not in VARIANTS:
        raise SystemExit(__doc__)
    variant, out, args = argv[1], argv[2], argv[3:]
    seed = int(args[args.index("--seed") + 1]) if "--seed" in args else \
        SEED_ORDER.index(variant) + 61
    vocab = int(args[args.index("--vocab") + 1]) if "--vocab" in args else VOCAB
    ckpt = Checkpoint(variant, seed, vocab)
    ckpt.write(out)
    if "--mtp" in args:  # --mtp PATH [repeat|random]: also the head's sidecar file
        at = args.index("--mtp")
        kind = args[at + 2] if len(args) > at + 2 and args[at + 2] in ("repeat", "random") \
            else "random"
        write_mtp_sidecar(ckpt, args[at + 1], kind, seed)
    if "--no-expected" not in args:
        write_expected(out, seed)


if __name__ == "__main__":
    main(sys.argv)
