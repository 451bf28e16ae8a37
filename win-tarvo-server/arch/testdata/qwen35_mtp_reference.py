#!/usr/bin/python3
"""A float64 torch transcription of the multi-token-prediction head of a Qwen 3.5 checkpoint,
read from the checkpoint directory (its configuration and embedding table) and the head's
sidecar file (the "mtp." tensors, norms in the one-plus form unless the file's metadata says
"norm_shift": "applied").

One draft block: from a fresh head, step i takes token t_i and hidden state h_i, joins the
normed embedding of t_i with the normed h_i, projects them by "mtp.fc", runs the head's gated
attention over the positions of this block (rotated at offset i), its MLP and its final norm,
and gives logits through the embedding table; t_(i+1) is their argmax and h_(i+1) the normed
output.

usage: qwen35_mtp_reference.py CHECKPOINT SIDECAR TOKEN HIDDEN_JSON STEPS
  HIDDEN_JSON: a file holding the [hidden_size] floats of the first hidden state.
  Prints {"tokens": [STEPS ids], "logits": [[V floats] per step], "hidden": [[H] per step]}.
"""
import json
import os
import struct
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qwen35_reference as hybrid  # noqa: E402

F64 = torch.float64


class Head:
    def __init__(self, checkpoint, sidecar):
        self.ref = hybrid.Reference(checkpoint)
        self.c = self.ref.c
        with open(sidecar, "rb") as f:
            n = struct.unpack("<Q", f.read(8))[0]
            meta = json.loads(f.read(n)).get("__metadata__", {})
        shifted = meta.get("norm_shift") == "applied"
        for name, (a, dt) in hybrid.read_safetensors(sidecar).items():
            if not shifted and a.ndim == 1 and "norm" in name:
                a = a + np.float32(1.0)
            self.ref.t[name] = (a, dt)
        self.keys = self.values = None
        self.pos = 0

    def w(self, name):
        return self.ref.plain(name)

    def rms(self, x, name):
        return x / torch.sqrt((x * x).mean(-1, keepdim=True) + self.c.eps) * self.w(name)

    def linear(self, x, base):
        self.ref.raw(base + ".scales")
        return x @ self.ref.dequant(base, x.shape[-1]).T

    def attention(self, x):
        p = "mtp.layers.0.self_attn."
        c = self.c
        H, KV, D = c.heads, c.kv_heads, c.head_dim
        qg = self.linear(x, p + "q_proj").reshape(1, H, 2 * D)
        q, gate = qg[..., :D], qg[..., D:].reshape(1, H * D)
        k = self.linear(x, p + "k_proj").reshape(1, KV, D)
        v = self.linear(x, p + "v_proj").reshape(1, KV, D)
        q = self.rms(q, p + "q_norm.weight").transpose(0, 1)
        k = self.rms(k, p + "k_norm.weight").transpose(0, 1)
        v = v.transpose(0, 1)
        q, k = self.ref.rope(q, self.pos), self.ref.rope(k, self.pos)
        if self.keys is not None:
            k, v = torch.cat([self.keys, k], 1), torch.cat([self.values, v], 1)
        self.keys, self.values = k, v
        rep = H // KV
        kk, vv = k.repeat_interleave(rep, 0), v.repeat_interleave(rep, 0)
        scores = (q @ kk.transpose(1, 2)) / np.sqrt(np.float32(D))
        out = (torch.softmax(scores, -1) @ vv).transpose(0, 1).reshape(1, H * D)
        return self.linear(out * torch.sigmoid(gate), p + "o_proj")

    def step(self, token, hidden):
        e = self.ref.dequant("language_model.model.embed_tokens", self.c.hidden,
                             np.asarray([token], np.int64))
        x = torch.cat([self.rms(e, "mtp.pre_fc_norm_embedding.weight"),
                       self.rms(hidden, "mtp.pre_fc_norm_hidden.weight")], -1)
        x = self.linear(x, "mtp.fc")
        x = x + self.attention(self.rms(x, "mtp.layers.0.input_layernorm.weight"))
        m = "mtp.layers.0.mlp."
        n = self.rms(x, "mtp.layers.0.post_attention_layernorm.weight")
        g = self.linear(n, m + "gate_proj")
        x = x + self.linear(g * torch.sigmoid(g) * self.linear(n, m + "up_proj"), m + "down_proj")
        self.pos += 1
        h = self.rms(x, "mtp.norm.weight")
        return self.linear(h, "language_model.model.embed_tokens")[0], h


def main(argv):
    if len(argv) != 6:
        raise SystemExit(__doc__)
    head = Head(argv[1], argv[2])
    token = int(argv[3])
    with open(argv[4]) as f:
        hidden = torch.tensor(json.load(f), dtype=F64).reshape(1, -1)
    out = {"tokens": [], "logits": [], "hidden": []}
    for _ in range(int(argv[5])):
        logits, hidden = head.step(token, hidden)
        token = int(torch.argmax(logits))
        out["tokens"].append(token)
        out["logits"].append(logits.tolist())
        out["hidden"].append(hidden[0].tolist())
    json.dump(out, sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    torch.set_num_threads(1)
    main(sys.argv)
