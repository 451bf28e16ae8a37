#!/usr/bin/python3
"""Greedy ids of the Qwen 3.5 reference forward over a prompt whose image pad positions hold
the rows of the torch vision tower, run on the given pixels.

usage: qwen35_vision_reference.py MODEL_DIR PIXELS SHAPE PROMPT PAD ROWS COUNT

PIXELS is a raw float32 file of SHAPE ("1,T,H,W,3"), PROMPT the ids ("1,2,..."), PAD the image
pad id, ROWS how many logits rows count (ids past the tokenizer's are never picked), COUNT the
number of ids to generate. Prints {"tokens": [...], "margin": m, "rows": n}, m the smallest gap
between the two best logits met on the way and n the tower's row count.
"""
import json
import os
import sys

import numpy as np
import torch

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "..", "media", "testdata"))
import qwen35_reference  # noqa: E402
import vit_reference  # noqa: E402

model, pixels_path, shape, prompt, pad, rows, count = sys.argv[1:8]
shape = [int(v) for v in shape.split(",")]
prompt = [int(v) for v in prompt.split(",")]
pad, rows, count = int(pad), int(rows), int(count)
torch.set_num_threads(1)
ref = qwen35_reference.Reference(model)
tower_w = {n: torch.from_numpy(np.asarray(ref.raw(n), np.float32))
           for n in ref.t if n.startswith("vision_tower.")}
pixels = torch.from_numpy(np.fromfile(pixels_path, dtype="<f4").reshape(shape))
with torch.no_grad():
    image_rows = vit_reference.tower(pixels, weights=tower_w)

plain_embed = ref.embed
spliced = {"done": False}


def embed(tokens):
    h = plain_embed(tokens)
    if not spliced["done"]:
        at = [i for i, t in enumerate(tokens) if t == pad]
        assert len(at) == image_rows.shape[0], (len(at), image_rows.shape)
        h = h.clone()
        h[at] = image_rows.to(h.dtype)
        spliced["done"] = True
    return h


ref.embed = embed
ref.reset()
logits, out, low = ref.forward(prompt).numpy(), [], float("inf")
for k in range(count):
    row = np.asarray(logits, np.float64)[:rows]
    top = np.sort(row)[-2:]
    low = min(low, float(top[1] - top[0]))
    out.append(int(np.argmax(row)))
    if k + 1 < count:
        logits = ref.forward([out[-1]]).numpy()
print(json.dumps({"tokens": out, "margin": low, "rows": int(image_rows.shape[0])}))
