#!/usr/bin/env python3
"""The fixture of the Qwen4Exp expert block and n-gram embedding tests: hashing cases from the
numpy transcription, two two-shard checkpoints holding one expert layer (stacked experts, router,
shared expert) and one n-gram embedding layer (tables split into row shards), and float64
references of both blocks.

usage: make_qwen4exp_moe_ple.py OUT_DIR
"""
import json
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_qwen4exp_blocks as blocks  # noqa: E402
import ref_moe_ple as ref  # noqa: E402

torch.set_default_dtype(torch.float64)

# Dimensions the C++ tests configure (moe_ple.h).
H, E, K, I, IS = 64, 48, 8, 32, 32
MOE_LAYER, PLE_LAYER = 3, 1
PLE = {"order": 3, "heads": 2, "base": 50, "D": 64, "hc": 2, "H": H, "Kc": 3}
V, EOS, SHARD_ROWS = 500, 2, 64


def hashing_cases():
    u = str
    cases = {"mix": [[u(v), u(ref.ngram_mix(v))] for v in (0, 1, 12345, ref.M64)]}
    primes = [(0, 1, 10), (7, 1, 1), (6, 1, 1), (49, 1, 1000000), (5, 0, 10), (49, 4, 1000000),
              (90, 1, 7), (90, 1, 6), (ref.M64 - 1, 1, 10), (ref.M64, 1, 10), (1, 1, 1)]
    cases["nth_prime"] = [[u(s), u(c), u(lim), None if (p := ref.ngram_nth_prime(s, c, lim))
                           is None else u(p)] for s, c, lim in primes]
    cases["prime"] = [[u(v), ref.ngram_prime(v)] for v in
                      (0, 1, 2, 3, 4, 5, 7, 8, 9, 25, 49, 97, 1000003, 2 ** 31 - 1, ref.M64)]
    mults = [(3, 500, 0, 1234), (4, 151936, 0, 1234), (3, 0, 0, 1234), (2, 2 ** 62, 2, 7),
             (5, 1, 3, ref.M64)]
    cases["multipliers"] = [{"order": o, "vocab": u(v), "layer": l, "seed": u(s),
                             "out": [u(m) for m in ref.ngram_multipliers(o, v, l, s)]}
                            for o, v, l, s in mults]
    seq = [5, 6, 2, 7, 8, 9]
    cases["shift"] = [{"ids": seq, "k": k, "pad": 2, "out": ref.ngram_shift(seq, k, 2).tolist()}
                      for k in range(0, 8)]
    r = np.random.default_rng(7)
    prompt = r.integers(3, V, size=12).tolist()
    with_eos = prompt[:5] + [EOS] + prompt[5:]
    base = {"order": 3, "heads": 2, "vocab": V, "base": 50, "layer": 0, "seed": 1234,
            "pad": EOS, "max_bytes": 0x10000000, "prime_limit": 1000000}
    tables = [
        (prompt, {}), (with_eos, {}), (prompt, {"order": 4, "heads": 3, "seed": 99}),
        (prompt, {"layer": 2}), (prompt[:1], {}), ([], {}),
        (prompt[:3] + [V], {}), (prompt, {"pad": V}), (prompt, {"pad": -1}),
        (prompt, {"base": 1}), (prompt, {"order": 1}), (prompt, {"heads": 0}),
        (prompt, {"vocab": 0}), (prompt, {"max_bytes": 0}), (prompt, {"prime_limit": 0}),
        (prompt, {"max_bytes": 8 * 4 * 12}), (prompt, {"max_bytes": 8 * 4 * 11}),
        (prompt, {"base": 1000000, "prime_limit": 20}), (prompt, {"base": 2 ** 40}),
    ]
    cases["table_ids"] = []
    for ids, over in tables:
        c = dict(base, **over)
        out = ref.ngram_table_ids(ids, c["order"], c["heads"], c["vocab"], c["base"], c["layer"],
                                  c["seed"], c["pad"], c["max_bytes"], c["prime_limit"])
        cases["table_ids"].append({"ids": ids, **{k: u(v) for k, v in c.items()},
                                   "out": None if out is None else out.tolist()})
    return cases


def router_input(rng, router, T):
    """Inputs whose k-th and (k + 1)-th logits of every token stand well apart, so float32
    routing picks what the float64 reference picks."""
    while True:
        x = rng.normal(0, 1, size=(T, H)).astype(np.float32)
        if ref.route_margin(torch.tensor(x.astype(np.float64)), router, K) > 0.05:
            return x


def write_checkpoint(d, seed):
    os.makedirs(d, exist_ok=True)
    rng = np.random.default_rng(seed)
    first, second = [], []

    def put1(name, a):
        first.append((name, np.asarray(a)))

    def put2(name, a):
        second.append((name, np.asarray(a)))

    router = ref.put_router(put1, rng, MOE_LAYER, E, H)
    shared = ref.put_shared_expert(put1, rng, MOE_LAYER, H, IS)
    stacks = ref.put_expert_stacks(put2, rng, MOE_LAYER, E, H, I)
    prefix = ref.layer_prefix(PLE_LAYER) + ".ple"
    tables = []
    ple = ref.put_ple_layer(lambda n, a: tables.append((n, a)), rng, prefix, PLE, SHARD_ROWS)
    for name, a in tables:
        # the first two table shards and the block weights in one file, the rest in the other
        (put2 if ".shards." in name and int(name.split(".shards.")[1].split(".")[0]) >= 2
         else put1)(name, a)
    f1, f2 = "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"
    blocks.write_safetensors(os.path.join(d, f1), first)
    blocks.write_safetensors(os.path.join(d, f2), second)
    weight_map = {n: f1 for n, _ in first}
    weight_map.update({n: f2 for n, _ in second})
    with open(os.path.join(d, "model.safetensors.index.json"), "w") as f:
        json.dump({"metadata": {"total_size": 0}, "weight_map": weight_map}, f, indent=1)
    return router, shared, stacks, ple


def main(out):
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "hashing.json"), "w") as f:
        json.dump(hashing_cases(), f)

    bag = blocks.Bag()
    rng = np.random.default_rng(20261229)
    router, shared, stacks, ple = write_checkpoint(os.path.join(out, "ckpt_a"), 11)
    router_b, shared_b, stacks_b, _ = write_checkpoint(os.path.join(out, "ckpt_b"), 12)

    # ---- expert block ----
    x = router_input(rng, router, 5)
    xt = torch.tensor(x.astype(np.float64))
    bag.put("moe.x", x)
    ids, w, _ = ref.route_ref(xt, router, K)
    bag.put("moe.ids", ids.numpy().astype(np.int32))
    bag.ref("moe.weights", w)
    bag.ref("moe.routed", ref.routed_ref(xt, ids, w, stacks))
    bag.ref("moe.shared", ref.shared_ref(xt, shared))
    bag.ref("moe.expected", ref.moe_ref(xt, router, K, stacks, shared))
    # the second checkpoint, routing two experts per token
    bag.ref("moe.expected_b_k2", ref.moe_ref(xt, router_b, 2, stacks_b, shared_b))
    bag.ref("moe.expected_a_k2", ref.moe_ref(xt, router, 2, stacks, shared))
    # a hand-made route: two tokens, experts 12 and 7, then 40 and 1; the second token also 12
    hand = torch.tensor([[12, 7], [40, 1], [12, 40]])
    hw = torch.tensor([[0.25, 0.75], [0.6, 0.4], [0.5, 0.5]])
    bag.put("moe.hand_ids", hand.numpy().astype(np.int32))
    bag.put("moe.hand_weights", hw.numpy().astype(np.float32))
    bag.ref("moe.hand_routed", ref.routed_ref(xt[:3], hand, hw, stacks))

    # ---- n-gram embedding: one prompt of 9 tokens, fed as 6 + 1 + 2 ----
    tokens = rng.integers(3, V, size=9)
    bag.put("ple.tokens", tokens.astype(np.int64))
    rows = ref.ple_table_rows(tokens, PLE, V, EOS)
    bag.put("ple.rows", rows.astype(np.int64))
    e = ref.ple_rows_ref(ple, rows, 9)
    bag.ref("ple.e", e)
    xp = rng.normal(0, 1, size=(9, PLE["hc"] * H)).astype(np.float32)
    bag.put("ple.x", xp)
    y, state = ref.ple_block_ref(torch.tensor(xp.astype(np.float64)), e.float().double(), ple, PLE)
    bag.ref("ple.expected", y)
    bag.ref("ple.state", state[None])
    blocks.write_safetensors(os.path.join(out, "moe_ple.safetensors"), bag.tensors)


if __name__ == "__main__":
    main(sys.argv[1])
