"""The torch side of the vision benchmark, driven over its standard input.

usage: vision_peer.py THREADS JPEG WIDTH HEIGHT [BLOCKS]
Builds a random tower of the benchmark's shape (D 1024, BLOCKS blocks (24), 14 x 14 patches over two
frames, a 32 x 32 position grid, merge 2, MLP and merger width 4096, output width 2048) and
then answers each line: "tower" runs it on a 448 x 448 still image, "jpeg" decodes the JPEG
with PIL, shrinks it with the BOX filter to WIDTH x HEIGHT and normalises it with numpy. Each
answer is the seconds taken, one line.
"""
import math
import sys
import time

import numpy as np
import torch
from PIL import Image

threads, jpeg, width, height = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
depth = int(sys.argv[5]) if len(sys.argv) > 5 else 24
torch.set_num_threads(threads)
torch.manual_seed(0)
D, DEPTH, P, TP, G, M, F, FM, E, HEADS = 1024, depth, 14, 2, 32, 2, 4096, 4096, 2048, 16
r = lambda *s: torch.randn(*s) * 0.02  # noqa: E731
kernel = r(D, C := 3, TP, P, P)
pos = r(G * G, D)
blocks = [dict(n1w=torch.ones(D), n1b=torch.zeros(D), qkv=r(3 * D, D), qkvb=r(3 * D),
               proj=r(D, D), projb=r(D), n2w=torch.ones(D), n2b=torch.zeros(D),
               fc1=r(F, D), fc1b=r(F), fc2=r(D, F), fc2b=r(D)) for _ in range(DEPTH)]
mnw, mnb = torch.ones(D), torch.zeros(D)
mfc1, mfc1b, mfc2, mfc2b = r(FM, M * M * D), r(FM), r(E, FM), r(E)
ln = torch.nn.functional.layer_norm
gelu = lambda x: torch.nn.functional.gelu(x, approximate="tanh")  # noqa: E731


def tower(pixels):
    x = torch.nn.functional.conv3d(pixels, kernel, stride=(TP, P, P))
    _, _, t, h, w = x.shape
    x = x.permute(0, 2, 3, 4, 1).reshape(-1, D)
    x = x + pos.reshape(G, G, D)[:h, :w].reshape(-1, D).repeat(t, 1)
    n = x.shape[0]
    for b in blocks:
        y = ln(x, (D,), b["n1w"], b["n1b"], 1e-6)
        qkv = torch.nn.functional.linear(y, b["qkv"], b["qkvb"]).reshape(n, 3, HEADS, D // HEADS)
        q, k, v = qkv.permute(1, 2, 0, 3)
        a = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(D // HEADS), -1) @ v
        x = x + torch.nn.functional.linear(a.transpose(0, 1).reshape(n, D), b["proj"], b["projb"])
        y = ln(x, (D,), b["n2w"], b["n2b"], 1e-6)
        x = x + torch.nn.functional.linear(gelu(torch.nn.functional.linear(y, b["fc1"], b["fc1b"])),
                                           b["fc2"], b["fc2b"])
    x = ln(x, (D,), mnw, mnb, 1e-6)
    x = x.reshape(t, h // M, M, w // M, M, D).permute(0, 1, 3, 2, 4, 5).reshape(-1, M * M * D)
    return torch.nn.functional.linear(gelu(torch.nn.functional.linear(x, mfc1, mfc1b)), mfc2, mfc2b)


pixels = torch.rand(1, C, TP, 448, 448)
mean = np.array([0.48145466, 0.4578275, 0.40821073], np.float32)
std = np.array([0.26862954, 0.26130258, 0.27577711], np.float32)
print("ready", flush=True)
for line in sys.stdin:
    t0 = time.perf_counter()
    if line.strip() == "tower":
        with torch.no_grad():
            tower(pixels)
    else:
        im = Image.open(jpeg).convert("RGBA").convert("RGBa").resize((width, height), Image.BOX)
        a = np.asarray(im, np.float32) / 255.0
        alpha = np.maximum(a[..., 3:], 1e-6)
        _ = (a[..., :3] / alpha - mean) / std
    print(time.perf_counter() - t0, flush=True)
