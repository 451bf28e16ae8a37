#!/usr/bin/python3
"""Inputs and torch.autograd gradients of one Qwen 3 expert block with low-rank adapters on the
router and on every expert projection.

usage: moe_grad_reference.py OUT.json DENOM_K

Weights lie on a 4-bit grid (step 1/8 from -1, codes 0 and 15 in every group of 32), so 4-bit
quantisation with group 32 stores them exactly and both sides multiply by the same values. The
routing weights are the chosen probabilities over the sum of the top DENOM_K probabilities when
the block picks fewer experts than that, else over the sum of the chosen ones. The loss is
sum(block(x) * R); torch computes in float64.
"""
import json
import sys

import numpy as np
import torch

T = torch
ROWS, HIDDEN, INTER, EXPERTS, TOP_K, RANK, ALPHA = 5, 64, 32, 4, 2, 4, 8.0


def grid(rng, shape):
    q = rng.integers(0, 16, shape).reshape(-1, 32)
    q[:, 0] = 0
    q[:, 1] = 15
    return (0.125 * q.astype(np.float64) - 1.0).reshape(shape) / 4.0


def main():
    out, denom_k = sys.argv[1], int(sys.argv[2])
    rng = np.random.default_rng(777)
    f32 = lambda a: np.asarray(a, np.float32).astype(np.float64)  # noqa: E731
    data = {
        "x": f32(rng.standard_normal((ROWS, HIDDEN))),
        "router": grid(rng, (EXPERTS, HIDDEN)),
        "gate_proj": grid(rng, (EXPERTS, INTER, HIDDEN)),
        "up_proj": grid(rng, (EXPERTS, INTER, HIDDEN)),
        "down_proj": grid(rng, (EXPERTS, HIDDEN, INTER)),
        "router_a": f32(rng.standard_normal((HIDDEN, RANK)) * 0.1),
        "router_b": f32(rng.standard_normal((RANK, EXPERTS)) * 0.1),
        "R": f32(rng.standard_normal((ROWS, HIDDEN))),
    }
    for p, (i, o) in (("gate_proj", (HIDDEN, INTER)), ("up_proj", (HIDDEN, INTER)),
                      ("down_proj", (INTER, HIDDEN))):
        data[p + "_a"] = f32(rng.standard_normal((EXPERTS, i, RANK)) / np.sqrt(i))
        data[p + "_b"] = f32(rng.standard_normal((EXPERTS, RANK, o)) * 0.1)
    trained = ["x", "router_a", "router_b", "gate_proj_a", "gate_proj_b", "up_proj_a",
               "up_proj_b", "down_proj_a", "down_proj_b"]
    t = {k: T.tensor(v, requires_grad=k in trained) for k, v in data.items()}
    s = ALPHA / RANK
    x = t["x"]
    logits = x @ t["router"].T + (x @ t["router_a"]) @ t["router_b"] * s
    probs = T.softmax(logits, -1)
    order = T.argsort(-probs.detach(), -1)
    inds = order[:, :TOP_K]
    chosen = probs.gather(1, inds)
    if TOP_K < denom_k:
        denom = probs.gather(1, order[:, :min(EXPERTS, denom_k)]).sum(-1, keepdim=True)
    else:
        denom = chosen.sum(-1, keepdim=True)
    scores = chosen / denom

    def project(v, p, e):
        return v @ t[p][e].T + (v @ t[p + "_a"][e]) @ t[p + "_b"][e] * s

    rows = []
    for i in range(ROWS):
        acc = 0
        for j in range(TOP_K):
            e = int(inds[i, j])
            g, u = project(x[i], "gate_proj", e), project(x[i], "up_proj", e)
            acc = acc + scores[i, j] * project(g * T.sigmoid(g) * u, "down_proj", e)
        rows.append(acc)
    y = T.stack(rows)
    loss = (y * t["R"]).sum()
    loss.backward()
    res = {"inputs": {k: v.reshape(-1).tolist() for k, v in data.items()},
           "shapes": {k: list(v.shape) for k, v in data.items()},
           "trained": trained, "rank": RANK, "alpha": ALPHA, "top_k": TOP_K,
           "experts": EXPERTS, "loss": loss.item(),
           "grads": {k: t[k].grad.reshape(-1).tolist() for k in trained}}
    with open(out, "w") as f:
        json.dump(res, f)


if __name__ == "__main__":
    main()
