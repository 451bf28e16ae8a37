#!/usr/bin/python3
"""Writes a Qwen 3 dense checkpoint with published small shapes and random 4-bit weights for the
attention-state tier benchmark, through the dense checkpoint generator's safetensors writer.

usage: kv_tier_checkpoint.py OUT_DIR [0.6b|1.7b]
"""
import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "win-tarvo-server", "arch", "testdata"))
from make_dense_checkpoint import write_safetensors  # noqa: E402

# hidden, layers, heads, kv heads, head dim, intermediate, vocab
SHAPES = {
    "0.6b": (1024, 28, 16, 8, 128, 3072, 151936),
    "1.7b": (2048, 28, 16, 8, 128, 6144, 151936),
}


def main():
    out = sys.argv[1]
    hidden, layers, heads, kv, d, inter, vocab = SHAPES[sys.argv[2] if len(sys.argv) > 2 else "0.6b"]
    group = 64
    rng = np.random.default_rng(17)
    os.makedirs(out, exist_ok=True)
    config = {
        "architectures": ["Qwen3ForCausalLM"], "model_type": "qwen3", "hidden_size": hidden,
        "intermediate_size": inter, "num_hidden_layers": layers, "num_attention_heads": heads,
        "num_key_value_heads": kv, "head_dim": d, "vocab_size": vocab, "rms_norm_eps": 1e-6,
        "rope_theta": 1000000.0, "tie_word_embeddings": False, "max_position_embeddings": 40960,
        "quantization": {"group_size": group, "bits": 4},
    }
    with open(os.path.join(out, "config.json"), "w") as f:
        json.dump(config, f, indent=2)

    def proj(tensors, stem, rows, k):
        tensors[stem + ".weight"] = (rng.integers(0, 2**32, (rows, k // 8), dtype=np.uint32), "U32")
        s = np.full((rows, k // group), 1.0 / (4.6 * np.sqrt(k)), np.float32)
        s *= (1.0 + 0.1 * rng.standard_normal(s.shape)).astype(np.float32)
        tensors[stem + ".scales"] = (s, "BF16")
        tensors[stem + ".biases"] = (-7.5 * s, "BF16")

    shards = [["embed"]] + [list(range(i, min(i + 7, layers))) for i in range(0, layers, 7)] + [["head"]]
    weight_map = {}
    for n, part in enumerate(shards):
        tensors = {}
        for item in part:
            if item == "embed":
                proj(tensors, "model.embed_tokens", vocab, hidden)
            elif item == "head":
                proj(tensors, "lm_head", vocab, hidden)
                tensors["model.norm.weight"] = (np.ones(hidden, np.float32), "BF16")
            else:
                p = "model.layers.%d." % item
                for name, rows in (("q_proj", heads * d), ("k_proj", kv * d), ("v_proj", kv * d)):
                    proj(tensors, p + "self_attn." + name, rows, hidden)
                proj(tensors, p + "self_attn.o_proj", hidden, heads * d)
                for norm in ("q_norm", "k_norm"):
                    tensors[p + "self_attn." + norm + ".weight"] = (np.ones(d, np.float32), "BF16")
                proj(tensors, p + "mlp.gate_proj", inter, hidden)
                proj(tensors, p + "mlp.up_proj", inter, hidden)
                proj(tensors, p + "mlp.down_proj", hidden, inter)
                for norm in ("input_layernorm", "post_attention_layernorm"):
                    tensors[p + norm + ".weight"] = (np.ones(hidden, np.float32), "BF16")
        fn = "model-%05d-of-%05d.safetensors" % (n + 1, len(shards))
        write_safetensors(os.path.join(out, fn), tensors)
        for k in tensors:
            weight_map[k] = fn
    with open(os.path.join(out, "model.safetensors.index.json"), "w") as f:
        json.dump({"metadata": {}, "weight_map": weight_map}, f, indent=2)


if __name__ == "__main__":
    main()
