// A synthetic Qwen4Exp checkpoint of realistic widths for the decode benchmark: hyper-connection
// streams, gated DeltaNet layers with a full-attention layer every fourth, a mixture of experts in
// every layer (stacked expert tensors beside a shared expert) and n-gram embeddings on two layers
// with their tables split into row shards. Random 4-bit affine weights (group 64, float32 scales
// and biases of -8 x scale), "language_model.*" names, a config.json with "text_config", one
// safetensors shard per few layers with an index.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct Qwen4ExpShape {
  int hidden = 2048;
  int layers = 12;
  int full_interval = 4;  // layer i is full attention when (i + 1) % full_interval == 0
  int hc = 2, lowrank = 64;
  int heads = 16, kv_heads = 2, head_dim = 128;
  int key_heads = 16, value_heads = 32, key_dim = 128, value_dim = 128, conv_kernel = 4;
  int experts = 128, top_k = 8, expert_inter = 512, shared_inter = 512;
  int vocab = 151936;
  int ngram = 3, ngram_heads = 4, ple_dim = 128, ple_kernel = 3, table_shards = 4;
  int64_t ngram_base = 100000;
  std::vector<int> ple_layers{2, 8};  // 1-based
  int budget = 4096;

  bool full_attention(int layer) const { return (layer + 1) % full_interval == 0; }
  // Tables of one n-gram layer: heads_per_ngram x (ngram - 1).
  int tables() const { return ngram_heads * (ngram - 1); }
};

// Rows of each n-gram table (the primes the hashing takes above the base), the same on every
// n-gram layer.
std::vector<uint64_t> qwen4exp_table_rows(const Qwen4ExpShape& shape);

// Writes the checkpoint under `root` (default <TMPDIR or /tmp>/qeta_qwen4exp_decode/model)
// unless a finished earlier run of the same shape left it there; returns the directory.
std::string ensure_synthetic_qwen4exp(const Qwen4ExpShape& shape, std::string root);

}  // namespace bench
