#!/usr/bin/python3
"""Writes a tiny random Qwen 3.8 checkpoint (hybrid: two gated DeltaNet linear-attention layers,
then two full-attention layers) in the published layout: config.json with "text_config" and
"rope_parameters", "language_model.model.*" tensor names, every projection and the embedding
packed, convolution kernels stored (out, 1, K), sharded safetensors with an index, the Qwen 3
tokenizer files; and expected.json, the logits of the float64 forward in qwen38_reference.py
over the written files.

usage: make_qwen38_checkpoint.py VARIANT OUT_DIR [--seed N] [--vocab V] [--no-expected]
       make_qwen38_checkpoint.py --list        (the variants, one a line)

Shapes are those of make_qwen35_checkpoint.py (hidden 64, MLP width 128, vocabulary 384, the
same heads). expected.json holds a 9-token prompt, 4 decode tokens and the logits after each
call, the logits of every position of the prompt, and a 16-token greedy run from a 6-token
prompt whose top two logits stay apart.
"""
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_dense_checkpoint as files  # noqa: E402
import make_qwen35_checkpoint as hybrid  # noqa: E402  (the layer layout and the shapes)

LAYER_TYPES = ["linear_attention", "linear_attention", "full_attention", "full_attention"]
ARCH = "Qwen3_8ForConditionalGeneration"

VARIANTS = {
    # float32 scales; every projection, the embedding and the separate head at 4 bits in groups
    # of 64, but layer 0's MLP down projection affine 1-bit in groups of 32 (by its shapes
    # alone) and layer 1's linear-attention output projection a low-rank pair
    "q4": {"dtype": "f32", "tied": False, "head": "language_model.lm_head", "quant": (4, 64),
           "onebit": "language_model.model.layers.0.mlp.down_proj",
           "lowrank": "language_model.model.layers.1.linear_attn.out_proj"},
    # as q4 with the head tied to the embedding, and one per-tensor entry: layer 2's up
    # projection at 8 bits in groups of 32
    "tied_q4": {"dtype": "f32", "tied": True, "quant": (4, 64),
                "mixed": {"language_model.model.layers.2.mlp.up_proj": (8, 32)}},
    # mode "ternary": every projection and the embedding (the tied head) ternary 2-bit in
    # groups of 32, scales only
    "ternary": {"dtype": "f32", "tied": True, "ternary": 32},
}


class Checkpoint(hybrid.Checkpoint):
    def proj(self, stem, out, k, std=None, embed=False, weight=None):
        o = self.o
        w = weight if weight is not None else self.normal(
            (out, k), std if std is not None else 1.0 / np.sqrt(k))
        if stem == o.get("lowrank"):
            self.plain(stem + ".lr_b", self.normal((hybrid.RANK, k), 1.0 / np.sqrt(k)))
            self.plain(stem + ".lr_a", self.normal((out, hybrid.RANK), 1.0 / np.sqrt(hybrid.RANK)))
            return
        if o.get("ternary"):
            words, scales, _ = files.ternary_quantize(w, o["ternary"])
            self.tensors[stem + ".weight"] = (words, "U32")
            self.tensors[stem + ".scales"] = (scales, "F32")
            return
        bits, group = o.get("mixed", {}).get(stem) or o["quant"]
        if stem == o.get("onebit"):
            bits, group = 1, 32
        words, scales, biases = files.quantize(w, group, bits, self.store)
        self.tensors[stem + ".weight"] = (words, "U32")
        self.tensors[stem + ".scales"] = (scales, self.store_dt)
        self.tensors[stem + ".biases"] = (biases, self.store_dt)

    def build(self):
        saved, hybrid.LAYER_TYPES = hybrid.LAYER_TYPES, LAYER_TYPES
        try:
            super().build()
        finally:
            hybrid.LAYER_TYPES = saved

    def config(self):
        c = super().config()
        c["architectures"] = [ARCH]
        c["model_type"] = "qwen3_8"
        c["text_config"]["model_type"] = "qwen3_8_text"
        c["text_config"]["layer_types"] = LAYER_TYPES
        c["text_config"]["full_attention_interval"] = 2
        return c


def write_expected(out, seed):
    import qwen38_reference as reference  # torch: only for the expected logits
    reference.torch.set_num_threads(1)
    ref = reference.Reference(out)
    vocab = ref.c.vocab
    rng = np.random.default_rng(seed + 1000)
    prompt = [int(t) for t in rng.integers(0, vocab, 9)]
    decode = [int(t) for t in rng.integers(0, vocab, 4)]
    ref.reset()
    logits = [ref.forward(prompt)]
    logits += [ref.forward([t]) for t in decode]
    ref.reset()
    every = ref.forward(prompt, all_logits=True)
    chosen = None
    for _ in range(60):
        gp = [int(t) for t in rng.integers(0, vocab, 6)]
        toks, margin = ref.greedy(gp, 16)
        if chosen is None or margin > chosen[2]:
            chosen = (gp, toks, margin)
        if margin >= 1e-3:
            break
    with open(os.path.join(out, "expected.json"), "w") as f:
        json.dump({"vocab": vocab, "prompt": prompt, "decode": decode,
                   "logits": [x.tolist() for x in logits], "all_logits": every.tolist(),
                   "greedy_prompt": chosen[0], "greedy": chosen[1], "greedy_margin": chosen[2]},
                  f)


def main(argv):
    if len(argv) == 2 and argv[1] == "--list":
        print("\n".join(sorted(VARIANTS)))
        return
    if len(argv) < 3 or argv[1] not in VARIANTS:
        raise SystemExit(__doc__)
    hybrid.VARIANTS.update(VARIANTS)
    variant, out, args = argv[1], argv[2], argv[3:]
    seed = int(args[args.index("--seed") + 1]) if "--seed" in args else \
        sorted(VARIANTS).index(variant) + 83
    vocab = int(args[args.index("--vocab") + 1]) if "--vocab" in args else hybrid.VOCAB
    Checkpoint(variant, seed, vocab).write(out)
    if "--no-expected" not in args:
        write_expected(out, seed)


if __name__ == "__main__":
    main(sys.argv)
