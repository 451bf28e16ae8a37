#!/usr/bin/python3
"""Reference forward of the engine tests' tiny architecture, in numpy, and its greedy tokens.

The architecture keeps one state vector h per sequence. Each token t updates it as
h = fmod(W @ h + E[t], 17) and the logits after a token are (O @ h) * 32 + arange(V): integer
values, exact in float32, with no two ids equal, so the arg-max is the same in any summation
order. Run with Debian's numpy: /usr/bin/python3 make_tiny_arch_fixture.py > tiny_arch.json
"""
import json

import numpy as np

ALPHABET = "abcdefghijklmnopqrstuvwxyz012345"
V = len(ALPHABET)
D = 8

rng = np.random.RandomState(7)
E = rng.randint(0, 5, size=(V, D)).astype(np.float32)
W = rng.randint(0, 3, size=(D, D)).astype(np.float32)
O = rng.randint(-3, 4, size=(V, D)).astype(np.float32)


def step(h, t):
    return np.fmod(W @ h + E[t], np.float32(17)).astype(np.float32)


def logits(h):
    return (O @ h) * np.float32(32) + np.arange(V, dtype=np.float32)


def greedy(prompt, max_tokens):
    h = np.zeros(D, dtype=np.float32)
    for t in [ALPHABET.index(c) for c in prompt]:
        h = step(h, t)
    out = []
    while len(out) < max_tokens:
        t = int(np.argmax(logits(h)))
        out.append(t)
        h = step(h, t)
    return out


def text(n):
    return "".join(ALPHABET[i] for i in rng.randint(0, V, size=n))


long_a = text(300)
cases = [
    ("short", text(20), 16),
    ("long_a", long_a, 12),
    ("long_b", long_a + text(60), 12),
    ("row0", text(10), 10),
    ("row1", text(25), 14),
    ("row2", text(40), 6),
]
# Prompts for the draft sources: one whose answer the model continues from its own output
# (n-gram matches in the answer itself), and long answers for the shallow and head drafts.
cases += [
    ("long_answer", text(30), 120),
    ("repeats", "abcdefgh" * 8, 40),
]
print(json.dumps({
    "alphabet": ALPHABET,
    "dim": D,
    "E": E.astype(int).tolist(),
    "W": W.astype(int).tolist(),
    "O": O.astype(int).tolist(),
    "cases": [{"name": n, "prompt": p, "max_tokens": m, "tokens": greedy(p, m)}
              for n, p, m in cases],
}))
