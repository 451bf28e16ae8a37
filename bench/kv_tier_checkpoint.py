#!/usr/bin/python3
"""Writes a Qwen 3 dense checkpoint with published small shapes and random 4-bit weights for the
attention-state tier benchmark, through the dense checkpoint generator's random 4-bit writer.

usage: kv_tier_checkpoint.py OUT_DIR [0.6b|1.7b]
"""
import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "win-tarvo-server", "arch", "testdata"))
from make_dense_checkpoint import write_random_q4  # noqa: E402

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

    write_random_q4(out, rng, (hidden, layers, heads, kv, d, inter, vocab, group), 7, True)


if __name__ == "__main__":
    main()
