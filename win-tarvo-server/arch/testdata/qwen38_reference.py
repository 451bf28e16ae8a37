#!/usr/bin/python3
"""A float64 torch forward of the Qwen 3.8 hybrid model, read from a checkpoint directory as it
lies on disk. The layers are those of the hybrid family's transcription in qwen35_reference.py;
what Qwen 3.8 reads differently is stated here: every product is a low-rank pair or a packed
weight with its scales (no plain matrix, no output bias), the embedding is always packed (a
ternary checkpoint's 2-bit table ternary like its products), a tied head is the embedding and an
untied one is "language_model.lm_head" alone.

usage: qwen38_reference.py CHECKPOINT --prefill IDS [--decode IDS]
  Prints {"prefill": [V floats], "decode": [[V floats]...]} on standard output.
"""
import json
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qwen35_reference as hybrid  # noqa: E402


class Reference(hybrid.Reference):
    def __init__(self, path):
        super().__init__(path, stored=False)

    def linear(self, x, base):
        if self.has(base + ".lr_a"):
            A, B = self.plain(base + ".lr_a"), self.plain(base + ".lr_b")
            return (x @ B.T) @ A.T
        self.raw(base + ".scales")  # packed only: a missing scales tensor is an error
        return x @ self.dequant(base, x.shape[-1]).T

    def embed(self, tokens):
        self.raw("language_model.model.embed_tokens.scales")
        return super().embed(tokens)

    def head_base(self):
        if self.c.tied:
            return "language_model.model.embed_tokens"
        if self.has("language_model.lm_head.weight"):
            return "language_model.lm_head"
        raise KeyError("untied Qwen 3.8 checkpoint is missing language_model.lm_head.weight")


def main(argv):
    if len(argv) < 4 or argv[2] != "--prefill":
        raise SystemExit(__doc__)
    ref = Reference(argv[1])
    ids = hybrid.ids(argv[3])
    out = {"prefill": ref.forward(ids).tolist()}
    if "--decode" in argv:
        out["decode"] = [ref.forward([t]).tolist() for t in hybrid.ids(argv[argv.index("--decode") + 1])]
    json.dump(out, sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    torch.set_num_threads(1)
    main(sys.argv)
