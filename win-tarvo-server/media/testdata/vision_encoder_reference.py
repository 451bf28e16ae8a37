"""The stand-alone vision encoder written out in torch, on generated weights.

Usage: vision_encoder_reference.py DIR. Writes DIR/index.json naming, for every tensor (weights
under "visual_model.", inputs "in.*" and expected outputs "out.*"), its shape and a raw
little-endian float32 file in DIR.

Encoder: D 256 (two heads of 128), two blocks, MLP width 96, merger widths 80 and 48, 10 rows.
Patch embedding: 3 channels, 2 frames, 4 x 4 patches, width 16, 5 patches. Merger of four rows
of width 16 each.
"""
import json
import os
import sys

import torch

out = sys.argv[1]
torch.manual_seed(99)
D, F, FM, E, N = 256, 96, 80, 48, 10
w = {}


def rnd(name, *shape, scale=0.1):
    w[name] = torch.randn(*shape, dtype=torch.float32) * scale


rnd("visual_model.pos_embed.weight", N, D, scale=0.5)
for i in range(2):
    b = f"visual_model.blocks.{i}."
    w[b + "norm1.weight"] = 1 + 0.1 * torch.randn(D)
    rnd(b + "norm1.bias", D)
    rnd(b + "attn.qkv.weight", D, 3 * D, scale=D ** -0.5)
    rnd(b + "attn.qkv.bias", 3 * D)
    rnd(b + "attn.proj.weight", D, D, scale=D ** -0.5)
    rnd(b + "attn.proj.bias", D)
    w[b + "norm2.weight"] = 1 + 0.1 * torch.randn(D)
    rnd(b + "norm2.bias", D)
    rnd(b + "mlp.linear_fc1.weight", D, F, scale=D ** -0.5)
    rnd(b + "mlp.linear_fc1.bias", F)
    rnd(b + "mlp.linear_fc2.weight", F, D, scale=F ** -0.5)
    rnd(b + "mlp.linear_fc2.bias", D)
w["visual_model.merger.norm.weight"] = 1 + 0.1 * torch.randn(D)
rnd("visual_model.merger.norm.bias", D)
rnd("visual_model.merger.linear_fc1.weight", FM, D, scale=D ** -0.5)
rnd("visual_model.merger.linear_fc2.weight", E, FM, scale=FM ** -0.5)


def layer_norm(x, weight, bias):
    mu = x.mean(-1, keepdim=True)
    var = ((x - mu) ** 2).mean(-1, keepdim=True)
    return (x - mu) / torch.sqrt(var + 1e-6) * weight + bias


def gelu_tanh(x):
    return 0.5 * x * (1 + torch.tanh(0.7978846 * (x + 0.044715 * x * x * x)))


def rotate_half(x):
    h = x.shape[-1] // 2
    return torch.cat([-x[..., h:], x[..., :h]], -1)


def block(x, angles, b):
    n = x.shape[0]
    heads = D // 128
    y = layer_norm(x, w[b + "norm1.weight"], w[b + "norm1.bias"])
    qkv = (y @ w[b + "attn.qkv.weight"] + w[b + "attn.qkv.bias"]).reshape(n, 3, heads, 128)
    q, k, v = qkv[:, 0], qkv[:, 1], qkv[:, 2]  # [N, heads, 128]
    c, s = torch.cos(angles)[:, None], torch.sin(angles)[:, None]
    q = q * c + rotate_half(q) * s
    k = k * c + rotate_half(k) * s
    q, k, v = (t.transpose(0, 1) for t in (q, k, v))  # [heads, N, 128]
    a = torch.softmax(q @ k.transpose(1, 2) / 128 ** 0.5, -1) @ v
    x = x + a.transpose(0, 1).reshape(n, D) @ w[b + "attn.proj.weight"] + w[b + "attn.proj.bias"]
    y = layer_norm(x, w[b + "norm2.weight"], w[b + "norm2.bias"])
    y = gelu_tanh(y @ w[b + "mlp.linear_fc1.weight"] + w[b + "mlp.linear_fc1.bias"])
    return x + y @ w[b + "mlp.linear_fc2.weight"] + w[b + "mlp.linear_fc2.bias"]


def encode(rows, angles, depth):
    x = rows + w["visual_model.pos_embed.weight"]
    for i in range(depth):
        x = block(x, angles, f"visual_model.blocks.{i}.")
    x = layer_norm(x, w["visual_model.merger.norm.weight"], w["visual_model.merger.norm.bias"])
    x = gelu_tanh(x @ w["visual_model.merger.linear_fc1.weight"].T)
    return x @ w["visual_model.merger.linear_fc2.weight"].T


t = dict(w)
t["in.rows"] = torch.randn(N, D)
t["in.angles"] = torch.rand(N, 128) * 6 - 3
t["out.encode"] = encode(t["in.rows"], t["in.angles"], 2)
t["out.encode_depth0"] = encode(t["in.rows"], t["in.angles"], 0)
t["out.encode_zero_angles"] = encode(t["in.rows"], torch.zeros(N, 128), 2)

# Patch embedding: each row one flattened patch in channel, frame, row, column order.
t["in.patches"] = torch.randn(5, 3 * 2 * 4 * 4)
t["pe.weight"] = torch.randn(16, 2, 4, 4, 3) * 0.2
t["pe.bias"] = torch.randn(16) * 0.1
p = t["in.patches"].reshape(5, 3, 2, 4, 4)  # already channels first, as torch wants
t["out.patch_embed"] = torch.nn.functional.conv3d(
    p, t["pe.weight"].permute(0, 4, 1, 2, 3), t["pe.bias"], stride=(2, 4, 4)).reshape(5, 16)

# Merger: four consecutive rows of 16 joined into one of 64.
t["in.merge_rows"] = torch.randn(8, 16)
t["pm.norm_weight"] = 1 + 0.1 * torch.randn(64)
t["pm.norm_bias"] = 0.1 * torch.randn(64)
t["pm.fc1_weight"] = torch.randn(64, 32) * 0.125
t["pm.fc1_bias"] = 0.1 * torch.randn(32)
t["pm.fc2_weight"] = torch.randn(32, 24) * 0.18
t["pm.fc2_bias"] = 0.1 * torch.randn(24)
m = layer_norm(t["in.merge_rows"].reshape(-1, 64), t["pm.norm_weight"], t["pm.norm_bias"])
m = gelu_tanh(m @ t["pm.fc1_weight"] + t["pm.fc1_bias"])
t["out.patch_merger"] = m @ t["pm.fc2_weight"] + t["pm.fc2_bias"]

index = {}
with torch.no_grad():
    for i, (name, a) in enumerate(t.items()):
        path = f"t{i}.f32"
        with open(os.path.join(out, path), "wb") as f:
            f.write(a.detach().contiguous().numpy().astype("<f4").tobytes())
        index[name] = {"shape": list(a.shape), "file": path}
with open(os.path.join(out, "index.json"), "w") as f:
    json.dump(index, f)
