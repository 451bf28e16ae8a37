// Multi-head latent attention of one DeepSeek-V2-style layer as plain float32 loops on the
// calling thread, with a per-layer cache of latents and shared rotary keys that packs into a
// byte blob.
//
// Arrays are row-major float pointers: x [n, E], q [n, H, Dn + Dr], out [n, E]. pos0 is the
// position of the first new token, which must be the layer's token count before the call.
#pragma once

#include <cstdint>
#include <vector>

namespace quon {

struct MLAConfig {
  int32_t hidden_size = 0;       // E
  int32_t num_heads = 0;         // H
  int32_t q_lora_rank = 0;       // Q, width of the compressed query
  int32_t kv_lora_rank = 0;      // L, width of the key-value latent
  int32_t qk_nope_head_dim = 0;  // Dn
  int32_t qk_rope_head_dim = 0;  // Dr
  int32_t v_head_dim = 0;        // Dv
  float rope_theta = 10000.0f;
  float rms_norm_eps = 1e-6f;
  float softmax_scale = 0.0f;
};

struct MLAWeights {
  std::vector<float> q_a_proj;            // [Q, E]
  std::vector<float> q_a_layernorm;       // [Q]
  std::vector<float> q_b_proj;            // [H * (Dn + Dr), Q]
  std::vector<float> kv_a_proj_with_mqa;  // [L + Dr, E]
  std::vector<float> kv_a_layernorm;      // [L]
  std::vector<float> kv_b_proj;           // [H * (Dn + Dv), L]: per head Dn key rows, Dv value rows
  std::vector<float> o_proj;              // [E, H * Dv]
};

class MLAKvCache {
 public:
  // Refuses a configuration whose kv_lora_rank is not positive; a negative layer count is a
  // length error.
  MLAKvCache(const MLAConfig& cfg, int32_t layers);

  // One token: L latent floats and Dr rotary floats.
  void append(int32_t layer, const float* latent, const float* rot);
  const float* latent(int32_t layer, int32_t t) const;
  const float* rot(int32_t layer, int32_t t) const;
  int32_t tokens(int32_t layer) const;
  int32_t layers() const { return static_cast<int32_t>(latents_.size()); }
  const MLAConfig& config() const { return cfg_; }
  // Empties every layer; the memory stays allocated.
  void reset();

  // The bytes held, and the bytes full per-head keys and values of the same tokens would take.
  uint64_t bytes_compressed() const;
  uint64_t bytes_full_equivalent() const;

  // Blob: "QETALA1\0", int32 layer count, L, Dr, the token count of every layer, then per layer
  // its latents followed by its rotary keys (little-endian, no padding).
  std::vector<uint8_t> pack() const;
  static MLAKvCache unpack(const std::vector<uint8_t>& bytes);

 private:
  MLAConfig cfg_;
  std::vector<std::vector<float>> latents_;
  std::vector<std::vector<float>> rots_;
};

// QETA_MLA_ABSORB, read once per process: -1 automatic (unset, empty, "auto"), 0 off ("0",
// "off"), 1 on (anything else).
int8_t mla_absorb_mode();
// True for the absorbed path: never above a latent width of 512; automatic takes it for up to
// four new tokens.
bool mla_absorb_decide(int32_t n, const MLAConfig& cfg);

// Fills q and appends the n new tokens' latents and rotary keys to the layer.
void mla_project(const MLAConfig& cfg, const MLAWeights& w, MLAKvCache& cache, int32_t layer,
                 const float* x, int32_t n, int32_t pos0, float* q);
// The two attention paths over a projected q whose tokens the cache already holds.
void mla_attention_absorbed(const MLAConfig& cfg, const MLAWeights& w, const MLAKvCache& cache,
                            int32_t layer, const float* q, int32_t n, int32_t pos0, float* out);
void mla_attention_full(const MLAConfig& cfg, const MLAWeights& w, const MLAKvCache& cache,
                        int32_t layer, const float* q, int32_t n, int32_t pos0, float* out);
// Projection, path choice and attention.
void mla_attention(const MLAConfig& cfg, const MLAWeights& w, MLAKvCache& cache, int32_t layer,
                   const float* x, int32_t n, int32_t pos0, float* out);

}  // namespace quon
