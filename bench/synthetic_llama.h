// Synthetic Llama checkpoints for the side-by-side benchmark: the same random 4-bit weights
// written twice, as our safetensors directory (affine, group 64, bf16 scales with biases of
// -8 x scale) and as a GGUF file of Q4_0 blocks (value = d * (q - 8), d the same scale), so both
// programs hold identical weight values at the same 4.5 bits per weight.
#pragma once

#include <string>

namespace bench {

struct LlamaShape {
  const char* name;
  int hidden, layers, heads, kv_heads, head_dim, inter, vocab;
  bool tied;  // the head reads the embedding table
};

// "8b" (Llama 3 8B) or "1b" (Llama 3.2 1B); nullptr for another name.
const LlamaShape* llama_shape(const std::string& name);

struct SyntheticModel {
  std::string dir;   // our checkpoint directory
  std::string gguf;  // the GGUF file of the same weights
};

// Writes both forms under `root` (default <TMPDIR or /tmp>/qeta_side_by_side_<name>) unless
// a finished earlier run left them there; with `with_ours` false only the GGUF file (for a
// benchmark that runs another model on our side). Throws on failure.
SyntheticModel ensure_synthetic_llama(const LlamaShape& shape, std::string root,
                                      bool with_ours = true);

}  // namespace bench
