// Building blocks the classic families share: weight look-up with the missing-weight error, the
// linear dispatch (low-rank, packed, dense, adapter, bias), token embedding, and attention over
// a per-layer key/value cache. Each family's namespace wires them with its own rules and state.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/stream/stream_settings.h"

namespace quon {

// y + weights[name + ".bias"] when that tensor exists, otherwise y itself.
mx::array add_linear_bias(mx::array y, const WeightMap& weights, const std::string& name);

namespace arch_detail {

// Throws std::runtime_error("weight missing: " + name).
const mx::array& need(const WeightMap& weights, const std::string& name);
const mx::array* find(const WeightMap& weights, const std::string& name);

// "model.layers." + i + "."; stays valid on this thread (until the next call with a negative
// index).
const std::string& layer_prefix(int layer);

struct LinearRules {
  bool bias_on_low_rank = false;  // the low-rank product gets the output bias too
  bool adapter = false;           // the active adapter's delta is added
};
mx::array linear(const mx::array& x, const WeightMap& weights, const std::string& name,
                 const ModelConfig& config, const LinearRules& rules);

// Rows of "model.embed_tokens" at the token ids; a packed table is dequantised first.
mx::array embed_tokens(const WeightMap& weights, const mx::array& tokens,
                       const ModelConfig& config);

using LinearFn = mx::array (*)(const mx::array&, const WeightMap&, const std::string&,
                               const ModelConfig&);

// linear(x, name) for each name. A few rows of x against projections that are all plain
// quantised weights of one format (no low-rank factors, bias or adapter) become one grouped
// product with the same bits, which shares one pass over the threads.
std::vector<mx::array> linear_group(const mx::array& x, const WeightMap& weights,
                                    const std::vector<std::string>& names,
                                    const ModelConfig& config, LinearFn linear);

struct KvCache {
  std::vector<mx::array>& k;
  std::vector<mx::array>& v;
  int32_t& len;
};

void reset_cache(KvCache cache, int n_layers);

// The caches of the sequences that are not running. A family's running cache is the one of
// arch_active_seq; the others wait here, so a draft model's forwards (on its own sequence)
// leave the main sequence's state alone.
struct ParkedSequences {
  uint64_t running = 0;
  std::map<uint64_t, std::tuple<std::vector<mx::array>, std::vector<mx::array>, int32_t>> parked;
};
// Parks the running cache and brings in the active sequence's (empty when it has none).
void use_active_sequence(KvCache cache, ParkedSequences& seqs);

struct AttnRules {
  LinearFn linear = nullptr;
  bool head_norm = false;  // rms-normalise each query and key head before the rotation
  int rope_dims = 0;
};

// q [1, H, L, D] and k [1, KV, L, D] rotated from position `offset`, v [1, KV, L, D].
std::tuple<mx::array, mx::array, mx::array> attn_qkv_rope(const mx::array& x,
                                                          const WeightMap& weights,
                                                          const std::string& prefix,
                                                          const ModelConfig& config, int n_tokens,
                                                          int n_heads, int n_kv_heads, int head_dim,
                                                          const AttnRules& rules, int offset);

// Appends the new keys and values to the layer's entries, attends over the whole cache and
// applies the output projection.
mx::array attention_over_cache(const mx::array& q, const mx::array& k, const mx::array& v,
                               KvCache cache, int layer, const WeightMap& weights,
                               const std::string& prefix, const ModelConfig& config, int n_heads,
                               int n_kv_heads, int head_dim, LinearFn linear);

// down(silu(gate(x)) * up(x)) under prefix + "gate_proj" / "up_proj" / "down_proj".
mx::array gated_mlp(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                    const ModelConfig& config, LinearFn linear);

}  // namespace arch_detail
}  // namespace quon
