"""Transcriptions of the Qwen4Exp mixture-of-experts block and the per-layer n-gram embeddings,
and writers of their stored tensors, importable by every Qwen4Exp fixture generator.

Hashing (numpy uint64 arithmetic, Python ints for the prime search):
  ngram_mix(v), ngram_prime(v), ngram_nth_prime(start, count, limit) -> int or None,
  ngram_multipliers(order, vocab, layer, seed), ngram_shift(ids, k, pad),
  ngram_table_ids(ids, order, heads, vocab, base, layer, seed, pad, ...) -> int64 array or None,
  ple_history(history, ids, order), ple_table_sizes(order, heads, base),
  ple_table_rows(tokens, cfg, vocab, eos, seed) (the rows of a whole prompt for a put_ple_layer cfg).
Stored tensors (numpy, with their float64 dequantised values as torch tensors):
  quantise(rng, lead, out, inp, bits, group) -> (parts, dequantised),
  put_expert_stacks(put, rng, layer, E, H, I, bits, group) -> stacks,
  put_shared_expert(put, rng, layer, H, I, bits, group) -> shared,
  put_router(put, rng, layer, E, H, bits, group) -> router weight,
  put_ple_layer(put, rng, prefix, cfg, shard_rows) -> ple weights.
Float64 references (torch):
  route_ref(x, router, k), route_margin(x, router, k) (the least gap between the k-th and the
  (k + 1)-th logit of any token: float32 routing agrees with the reference when it is not tiny),
  routed_ref(x, ids, weights, stacks), shared_ref(x, shared),
  moe_ref(x, router, k, stacks, shared),
  ple_rows_ref(ple, row_ids, T), ple_block_ref(x, e, ple, cfg) for a whole sequence from an
  empty conv state (row t of a later call is row t of the whole sequence).
"""
import numpy as np
import torch

M64 = (1 << 64) - 1
GOLDEN = 0x9E3779B97F4A7C15
SUFFIXES = ("gate_proj.weight", "gate_proj.scales", "gate_proj.biases",
            "up_proj.weight", "up_proj.scales", "up_proj.biases",
            "down_proj.weight", "down_proj.scales", "down_proj.biases")


# ---- n-gram hashing ----------------------------------------------------------------------

def ngram_mix(v):
    v = (v + GOLDEN) & M64
    v = ((v ^ (v >> 30)) * 0xBF58476D1CE4E5B9) & M64
    v = ((v ^ (v >> 27)) * 0x94D049BB133111EB) & M64
    return v ^ (v >> 31)


def ngram_prime(v):
    if v < 2 or v % 2 == 0:
        return v == 2
    if v <= 8:
        return True
    d = 3
    while d <= v // d:
        if v % d == 0:
            return False
        d += 2
    return True


def ngram_nth_prime(start, count, limit):
    """The count-th prime above start, searched up to start + limit; None when not found."""
    if count == 0:
        return start
    end = min(start + limit, M64)
    c = max(start + 1, 2)
    found = 0
    while c <= M64:
        if c != 2 and c % 2 == 0:
            if c >= end:
                return None
            c += 1
            continue
        if ngram_prime(c):
            found += 1
            if found == count:
                return c
        if c >= end:
            return None
        c += 1
    return None


def ngram_multipliers(order, vocab, layer, seed):
    d = max(1, (0x7FFFFFFFFFFFFFFF // max(vocab, 1)) >> 1)
    out = []
    for i in range(order):
        v = (layer * 10007 + seed + (i + 1) * GOLDEN) & M64
        out.append((ngram_mix(v) % d) * 2 + 1)
    return out


def ngram_shift(ids, k, pad):
    ids = np.asarray(ids, dtype=np.int64)
    T = len(ids)
    out = np.full(T, pad, dtype=np.int64)
    if k == 0:
        return ids.copy()
    is_pad = ids == pad
    for i in range(1, T):
        before = np.nonzero(is_pad[:i])[0]
        c = before[-1] + 1 if len(before) else 0
        if i >= k and i - c >= k:
            out[i] = ids[i - k]
    return out


def ngram_table_ids(ids, order, heads, vocab, base, layer, seed, pad,
                    max_bytes=0x10000000, prime_limit=1000000):
    ids = [int(i) for i in ids]
    T = len(ids)
    g = heads * (order - 1)
    ok = (order > 1 and heads > 0 and vocab != 0 and base > 1 and layer >= 0 and
          0 <= pad < vocab and max_bytes != 0 and prime_limit != 0 and
          all(0 <= i < vocab for i in ids) and g < 2 ** 31 and
          T <= (max_bytes // 8) // order and T <= (max_bytes // 8) // g)
    if not ok:
        return None
    mult = np.array(ngram_multipliers(order, vocab, layer, seed), dtype=np.uint64)
    primes, offsets, total = [], [], 0
    for j in range(g):
        z = ngram_nth_prime(base - 1, layer * g + j + 1, prime_limit)
        if z is None:
            return None
        primes.append(z)
        offsets.append(total)
        total += z
        if total > M64:
            return None
    shifted = [ngram_shift(ids, k, pad).astype(np.uint64) for k in range(order)]
    out = np.zeros((T, g), dtype=np.int64)
    with np.errstate(over="ignore"):
        x = shifted[0] * mult[0]
        for o in range(2, order + 1):
            x = x ^ (shifted[o - 1] * mult[o - 1])
            for m in range(heads):
                j = (o - 2) * heads + m
                out[:, j] = (x % np.uint64(primes[j])).astype(np.int64) + offsets[j]
    return out.reshape(-1)


def ple_history(history, ids, order):
    seq = list(history) + list(ids)
    keep = min(len(seq), order - 1)
    return seq[len(seq) - keep:]


def ple_table_rows(tokens, cfg, vocab, eos, seed=1234):
    return ngram_table_ids(tokens, cfg["order"], cfg["heads"], vocab, cfg["base"], 0, seed, eos)


def ple_table_sizes(order, heads, base, layer=0):
    g = heads * (order - 1)
    return [ngram_nth_prime(base - 1, layer * g + j + 1, 1000000) for j in range(g)]


# ---- stored tensors ----------------------------------------------------------------------

def quantise(rng, lead, out, inp, bits, group, bias_scale=0.02, scale=0.25):
    """Random codes packed little-endian into uint32 words, one scale and bias per group, with
    leading dimensions `lead`. Returns ({weight, scales, biases}, float64 dequantised tensor)."""
    shape = tuple(lead) + (out,)
    codes = rng.integers(0, 2 ** bits, size=shape + (inp,), dtype=np.uint64)
    words = np.zeros(shape + (inp * bits // 32,), dtype=np.uint64)
    for i in range(inp):
        bit = i * bits
        words[..., bit // 32] |= codes[..., i] << np.uint64(bit % 32)
    scales = (rng.uniform(0.5, 1.5, size=shape + (inp // group,)) / (2 ** bits) * scale)
    scales = scales.astype(np.float32)
    biases = rng.normal(0, bias_scale, size=shape + (inp // group,)).astype(np.float32)
    w = (codes.astype(np.float64) * np.repeat(scales.astype(np.float64), group, axis=-1) +
         np.repeat(biases.astype(np.float64), group, axis=-1))
    parts = {"weight": (words & np.uint64(0xFFFFFFFF)).astype(np.uint32), "scales": scales,
             "biases": biases}
    return parts, torch.tensor(w)


def _put_lin(put, name, parts):
    for k in ("weight", "scales", "biases"):
        put(name + "." + k, parts[k])


def layer_prefix(layer):
    return "language_model.model.layers.%d" % layer


def put_router(put, rng, layer, E, H, bits=4, group=32):
    parts, w = quantise(rng, (), E, H, bits, group, bias_scale=0.05, scale=2.0)
    _put_lin(put, layer_prefix(layer) + ".mlp.gate", parts)
    return w


def put_expert_stacks(put, rng, layer, E, H, I, bits=4, group=32):
    """The stacked routed experts [E, ...] of one layer; returns {"gate"/"up"/"down": [E, o, i]}."""
    p = layer_prefix(layer) + ".mlp.switch_mlp."
    stacks = {}
    for proj, out, inp in (("gate_proj", I, H), ("up_proj", I, H), ("down_proj", H, I)):
        parts, w = quantise(rng, (E,), out, inp, bits, group)
        for k in ("weight", "scales", "biases"):
            put(p + proj + "." + k, parts[k])
        stacks[proj.split("_")[0]] = w
    return stacks


def put_shared_expert(put, rng, layer, H, I, bits=4, group=32):
    p = layer_prefix(layer) + ".mlp.shared_expert"
    shared = {}
    for proj, out, inp in (("gate_proj", I, H), ("up_proj", I, H), ("down_proj", H, I)):
        parts, w = quantise(rng, (), out, inp, bits, group)
        _put_lin(put, p + "." + proj, parts)
        shared[proj.split("_")[0]] = w
    parts, w = quantise(rng, (), 1, H, bits, group)
    _put_lin(put, layer_prefix(layer) + ".mlp.shared_expert_gate", parts)
    shared["gate_w"] = w
    return shared


def put_ple_layer(put, rng, prefix, cfg, shard_rows, group=32):
    """The n-gram tables of one layer split into shards of shard_rows rows, and the block's
    weights, under prefix (the layer prefix + ".ple"). cfg: order, heads, base, D, hc, H, Kc.
    Returns the float64 weights and the dequantised global table [rows, D]."""
    sizes = ple_table_sizes(cfg["order"], cfg["heads"], cfg["base"])
    rows = sum(sizes)
    shards = -(-rows // shard_rows)
    D, hc, H, Kc = cfg["D"], cfg["hc"], cfg["H"], cfg["Kc"]
    g = cfg["heads"] * (cfg["order"] - 1)
    table = []
    for s in range(shards):
        parts, w = quantise(rng, (), shard_rows, D, 4, group, bias_scale=0.1, scale=1.0)
        _put_lin(put, prefix + ".ple_embedding.ngram_embedding.shards.%d" % s, parts)
        table.append(w)
    ple = {"table": torch.cat(table, 0), "sizes": sizes, "shards": shards}
    parts, ple["key"] = quantise(rng, (), hc * H, g * D, 4, group, scale=0.1)
    _put_lin(put, prefix + ".key_proj", parts)
    parts, ple["value"] = quantise(rng, (), H, g * D, 4, group, scale=0.1)
    _put_lin(put, prefix + ".value_proj", parts)
    for n in ("norm_key", "norm_query", "norm_conv"):
        a = (rng.normal(0, 0.3, size=(hc * H,))).astype(np.float32)
        put(prefix + "." + n + ".weight", a)
        ple[n] = torch.tensor(a.astype(np.float64))
    conv = (rng.normal(0, 0.4, size=(hc * H, Kc, 1))).astype(np.float32)
    put(prefix + ".conv1d.weight", conv)
    ple["conv"] = torch.tensor(conv.astype(np.float64))
    return ple


# ---- float64 references ------------------------------------------------------------------

def silu(x):
    return x * torch.sigmoid(x)


def route_ref(x, router, k):
    """The k largest logits of each row in stable descending order, and their softmax."""
    logits = x @ router.T
    ids = torch.argsort(-logits, dim=-1, stable=True)[:, :k]
    return ids, torch.softmax(torch.gather(logits, 1, ids), -1), logits


def route_margin(x, router, k):
    top = torch.sort(x @ router.T, -1, descending=True).values
    if top.shape[-1] <= k:
        return float("inf")
    return float((top[:, k - 1] - top[:, k]).min())


def routed_ref(x, ids, weights, stacks):
    T, k = ids.shape
    out = torch.zeros(T, x.shape[1])
    for t in range(T):
        for j in range(k):
            e = int(ids[t, j])
            h = silu(x[t] @ stacks["gate"][e].T) * (x[t] @ stacks["up"][e].T)
            out[t] += weights[t, j] * (h @ stacks["down"][e].T)
    return out


def shared_ref(x, shared):
    h = silu(x @ shared["gate"].T) * (x @ shared["up"].T)
    return torch.sigmoid(x @ shared["gate_w"].T) * (h @ shared["down"].T)


def moe_ref(x, router, k, stacks, shared):
    ids, w, _ = route_ref(x, router, k)
    return routed_ref(x, ids, w, stacks) + shared_ref(x, shared)


def ple_rows_ref(ple, row_ids, T):
    """The dequantised rows of the call's tokens: [T, g * D]."""
    rows = ple["table"][torch.tensor(np.asarray(row_ids, dtype=np.int64))]
    return rows.reshape(T, -1)


def _norm1p(x, w, eps, group):
    shape = x.shape
    v = x.reshape(*shape[:-1], shape[-1] // group, group)
    v = v / torch.sqrt((v * v).mean(-1, keepdim=True) + eps)
    return v.reshape(shape) * (1 + w)


def ple_block_ref(x, e, ple, cfg, eps=1e-6):
    T = x.shape[0]
    hc, H, n, Kc = cfg["hc"], cfg["H"], cfg["order"], cfg["Kc"]
    K = _norm1p(e @ ple["key"].T, ple["norm_key"], eps, H).reshape(T, hc, H)
    V = (e @ ple["value"].T).reshape(T, 1, H)
    Q = _norm1p(x, ple["norm_query"], eps, H).reshape(T, hc, H)
    s = (K * Q).sum(-1, keepdim=True) / np.sqrt(H)
    s = torch.sign(s) * torch.sqrt(torch.clamp(s.abs(), min=1e-6))
    A = (torch.sigmoid(s) * V).reshape(T, hc * H)
    C = _norm1p(A, ple["norm_conv"], eps, H)
    S = (Kc - 1) * n
    U = torch.cat([torch.zeros(S, hc * H), C], 0)
    w = ple["conv"][:, :, 0]  # [C, Kc]
    Y = torch.stack([sum(U[t + i * n] * w[:, i] for i in range(Kc)) for t in range(T)])
    return A + silu(Y), U[-S:]
