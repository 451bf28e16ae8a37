// A synthetic checkpoint of the hybrid family for the decode benchmarks: every fourth layer full
// attention, the others gated DeltaNet linear attention, random 4-bit affine weights (group 64,
// bf16 scales and biases of -8 x scale) laid out as the published checkpoints are
// ("language_model.model.*" names, a config.json with "text_config", convolution kernels stored
// (out, 1, K), sharded safetensors with an index).
#pragma once

#include <cstdint>
#include <string>

#include "bench/synthetic_llama.h"

namespace bench {

struct HybridShape {
  int hidden = 2048;
  int layers = 24;
  int full_interval = 4;  // layer i is full attention when (i + 1) % full_interval == 0
  int heads = 8, kv_heads = 2, head_dim = 256;
  float partial_rotary = 0.25f;
  int key_heads = 16, value_heads = 32, key_dim = 128, value_dim = 128;
  int conv_kernel = 4;
  int inter = 6144;
  int vocab = 151936;
  bool tied = true;  // the head reads the embedding table
  // With experts > 0 every layer's MLP is a mixture of experts instead: a router over `experts`
  // stacked experts of width expert_inter, top_k of them a token, beside a shared expert of width
  // shared_inter and its one-output gate (architecture "Qwen3_5MoeForConditionalGeneration").
  int experts = 0, top_k = 0, expert_inter = 0, shared_inter = 0;

  bool moe() const { return experts > 0; }

  bool full_attention(int layer) const { return (layer + 1) % full_interval == 0; }
  int full_layers() const { return layers / full_interval; }
  int linear_layers() const { return layers - full_layers(); }
};

// The mixture-of-experts member at a realistic shape: 128 experts of width 512, 8 a token, and a
// shared expert of width 512, in the hybrid's other dimensions.
HybridShape moe_hybrid_shape();

// Writes the checkpoint under `root` (default <TMPDIR or /tmp>/qeta_qwen35_decode/hybrid, or
// .../hybrid_moe for a mixture of experts) unless a finished earlier run left it there; returns
// the directory. Throws on failure.
std::string ensure_synthetic_qwen35(const HybridShape& shape, std::string root);

// Bytes of a packed 4-bit projection of `rows` outputs over `k` inputs in either layout the
// benchmarks write: ours (4 bits a weight and a bf16 scale and bias per 64) or Q4_0 (18 bytes
// per 32 weights) take the same.
inline uint64_t packed_q4_bytes(uint64_t rows, uint64_t k) { return rows * k * 9 / 16; }

// The benchmarks' dense peer: Llama 3.2 1B's attention (32 heads, 8 key/value heads of 64) at
// the hybrid's hidden size, layer count and vocabulary, with the MLP width (a multiple of 256)
// that brings its weight bytes per decoded token nearest to `target`; `bytes` gets its count.
LlamaShape matching_llama(const HybridShape& h, double target, double* bytes = nullptr);

}  // namespace bench
