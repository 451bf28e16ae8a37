#!/usr/bin/python3
"""Logits of the tiny test checkpoints' numpy forward with low-rank adapters merged into the
weights: every adapted projection uses W + (alpha / rank) (A B)^T, expert stacks per expert.

usage: lora_reference.py dense|moe VARIANT ADAPTER_DIR RANK ALPHA IDS
  ADAPTER_DIR holds targets.txt (one module name a line) and, per target, <name>.a.npy and
  <name>.b.npy as float32 arrays (2-D, or 3-D for expert stacks). IDS: comma-separated token ids.
  Prints a JSON list of logits rows, one per token.
"""
import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "arch", "testdata"))
import make_dense_checkpoint as dense  # noqa: E402
import make_moe_checkpoint as moe  # noqa: E402


def main():
    kind, variant, adir = sys.argv[1], sys.argv[2], sys.argv[3]
    rank, alpha = int(sys.argv[4]), float(sys.argv[5])
    ids = [int(t) for t in sys.argv[6].split(",")]
    if kind == "dense":
        model = dense.Model(variant, seed=sorted(dense.VARIANTS).index(variant) + 7)
    else:
        model = moe.MoeModel(variant, seed=sorted(moe.VARIANTS).index(variant) + 31)
    scale = np.float32(alpha) / np.float32(rank)
    with open(os.path.join(adir, "targets.txt")) as f:
        targets = [t for t in f.read().split("\n") if t]
    for t in targets:
        a = np.load(os.path.join(adir, t + ".a.npy")).astype(np.float64)
        b = np.load(os.path.join(adir, t + ".b.npy")).astype(np.float64)
        if a.ndim == 3:
            delta = np.einsum("eir,ero->eoi", a, b) * scale
            model.expert_dense[t] = model.expert_dense[t].astype(np.float64) + delta
        else:
            model.dense[t] = model.dense[t].astype(np.float64) + (a @ b).T * scale
    model.reset()
    rows = model.forward(ids, all_logits=True)
    print(json.dumps(np.asarray(rows, dtype=np.float64).tolist()))


if __name__ == "__main__":
    main()
