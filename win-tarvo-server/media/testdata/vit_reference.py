"""The Qwen vision tower written out in torch, on generated weights.

Usage: vit_reference.py DIR. Writes DIR/index.json naming, for every tensor (weights, inputs and
expected outputs), its shape and a raw little-endian float32 file in DIR.

Tower: D 64, two blocks, a 16 x 16 position grid, merge 2, temporal patch 2, 4 x 4 patches,
MLP width 96, merger width 128, output width 48, 16 heads.
"""
import json
import math
import os
import sys

import torch

D, TP, P, C, G, M, F, FM, E, HEADS = 64, 2, 4, 3, 16, 2, 96, 128, 48, 16
w = {}


def rnd(name, *shape, scale=0.2):
    w[name] = torch.randn(*shape, dtype=torch.float32) * scale


def make_weights():
    rnd("vision_tower.patch_embed.proj.weight", D, TP, P, P, C)
    rnd("vision_tower.pos_embed.weight", G * G, D)
    for i in range(2):
        b = f"vision_tower.blocks.{i}"
        w[b + ".norm1.weight"] = 1 + 0.1 * torch.randn(D)
        rnd(b + ".norm1.bias", D, scale=0.1)
        rnd(b + ".attn.qkv.weight", 3 * D, D)
        rnd(b + ".attn.qkv.bias", 3 * D, scale=0.1)
        rnd(b + ".attn.proj.weight", D, D)
        rnd(b + ".attn.proj.bias", D, scale=0.1)
        w[b + ".norm2.weight"] = 1 + 0.1 * torch.randn(D)
        rnd(b + ".norm2.bias", D, scale=0.1)
        rnd(b + ".mlp.linear_fc1.weight", F, D)
        rnd(b + ".mlp.linear_fc1.bias", F, scale=0.1)
        rnd(b + ".mlp.linear_fc2.weight", D, F)
        rnd(b + ".mlp.linear_fc2.bias", D, scale=0.1)
    w["vision_tower.merger.norm.weight"] = 1 + 0.1 * torch.randn(D)
    rnd("vision_tower.merger.norm.bias", D, scale=0.1)
    rnd("vision_tower.merger.linear_fc1.weight", FM, M * M * D)
    rnd("vision_tower.merger.linear_fc1.bias", FM, scale=0.1)
    rnd("vision_tower.merger.linear_fc2.weight", E, FM)
    rnd("vision_tower.merger.linear_fc2.bias", E, scale=0.1)


def gelu_tanh(x):
    return 0.5 * x * (1 + torch.tanh(0.7978845608028654 * (x + 0.044715 * x ** 3)))


def layer_norm(x, weight, bias):
    mu = x.mean(-1, keepdim=True)
    var = ((x - mu) ** 2).mean(-1, keepdim=True)
    return (x - mu) / torch.sqrt(var + 1e-6) * weight + bias


def linear(x, stem):
    return x @ w[stem + ".weight"].T + w[stem + ".bias"]


def tower(pixels, depth=None, weights=None):
    """Rows [tokens, E] of pixels [1, T, H, W, C]; the shapes come from the weights (w by
    default), and depth from the consecutive blocks present when not given."""
    global w, D, TP, G, M, HEADS
    if weights is not None:
        w = weights
    k = w["vision_tower.patch_embed.proj.weight"]
    D, TP = k.shape[0], k.shape[1]
    G = int(math.isqrt(w["vision_tower.pos_embed.weight"].shape[0]))
    M = int(math.isqrt(w["vision_tower.merger.linear_fc1.weight"].shape[1] // D))
    HEADS = 16
    if depth is None:
        depth = 0
        while f"vision_tower.blocks.{depth}.norm1.weight" in w:
            depth += 1
    # A still image fills both frames of one temporal patch.
    if pixels.shape[1] < TP:
        pixels = pixels.expand(1, TP, *pixels.shape[2:])
    x = torch.nn.functional.conv3d(pixels.permute(0, 4, 1, 2, 3), k.permute(0, 4, 1, 2, 3),
                                   stride=(TP, k.shape[2], k.shape[3]))
    _, _, t, h, wd = x.shape
    x = x.permute(0, 2, 3, 4, 1).reshape(t * h * wd, D)
    pos = w["vision_tower.pos_embed.weight"].reshape(G, G, D)[:h, :wd].reshape(h * wd, D)
    x = x + pos.repeat(t, 1)
    n = x.shape[0]
    hd = D // HEADS
    for i in range(depth):
        b = f"vision_tower.blocks.{i}"
        y = layer_norm(x, w[b + ".norm1.weight"], w[b + ".norm1.bias"])
        qkv = linear(y, b + ".attn.qkv")
        q, k_, v = (qkv[:, j * D:(j + 1) * D].reshape(n, HEADS, hd).transpose(0, 1)
                    for j in range(3))
        a = torch.softmax(q @ k_.transpose(1, 2) / math.sqrt(hd), dim=-1) @ v
        x = x + linear(a.transpose(0, 1).reshape(n, D), b + ".attn.proj")
        y = layer_norm(x, w[b + ".norm2.weight"], w[b + ".norm2.bias"])
        x = x + linear(gelu_tanh(linear(y, b + ".mlp.linear_fc1")), b + ".mlp.linear_fc2")
    x = layer_norm(x, w["vision_tower.merger.norm.weight"], w["vision_tower.merger.norm.bias"])
    # Each merged row: the M x M cell's patches, row by row within the cell.
    x = x.reshape(t, h // M, M, wd // M, M, D).permute(0, 1, 3, 2, 4, 5).reshape(-1, M * M * D)
    x = gelu_tanh(linear(x, "vision_tower.merger.linear_fc1"))
    return linear(x, "vision_tower.merger.linear_fc2")


def main(out):
    torch.manual_seed(1234)
    make_weights()
    tensors = dict(w)
    tensors["in.still"] = torch.rand(1, 1, 32, 48, C) * 2 - 1
    tensors["in.video"] = torch.rand(1, 6, 32, 32, C) * 2 - 1
    with torch.no_grad():
        tensors["out.still"] = tower(tensors["in.still"], 2)
        tensors["out.video"] = tower(tensors["in.video"], 2)
        tensors["out.still_depth0"] = tower(tensors["in.still"], 0)

    index = {}
    for i, (name, t) in enumerate(tensors.items()):
        path = f"t{i}.f32"
        with open(os.path.join(out, path), "wb") as f:
            f.write(t.contiguous().numpy().astype("<f4").tobytes())
        index[name] = {"shape": list(t.shape), "file": path}
    with open(os.path.join(out, "index.json"), "w") as f:
        json.dump(index, f)


if __name__ == "__main__":
    main(sys.argv[1])
