// The multi-token-prediction head of Qwen 3.5 checkpoints, the draft source of speculative
// decoding: one extra decoder layer under "mtp." (gated full attention and a gated MLP) whose
// input joins the embedding of the latest token with the model's hidden state, and whose output
// gives next-token logits through the model's embedding table and the hidden state of its next
// step. Its attention cache and position are process-wide and start again at every reset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_map.h"

namespace quon::qwen35_mtp {

struct Cache {
  std::optional<mx::array> keys;    // [1, KV, positions, D]
  std::optional<mx::array> values;  // [1, KV, positions, D]
};

// token [1] and hidden [1, hidden_size] -> {logits [vocab_size], hidden [1, hidden_size]}.
std::vector<mx::array> draft(const mx::array& token, const mx::array& hidden,
                             const WeightMap& weights, const ModelConfig& config);
// Empties the cache and sets the position back to 0.
void reset();

// The joined input projected by "mtp.fc": [T, hidden_size].
mx::array project_input(const mx::array& token, const mx::array& hidden, const WeightMap& weights,
                        const ModelConfig& config);
// The head's layer over the projected input, then its final norm; advances pos() by one.
mx::array layer0(const mx::array& x, const WeightMap& weights, const ModelConfig& config);
mx::array attention(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                    const ModelConfig& config, Cache& cache);
mx::array mlp(const mx::array& x, const WeightMap& weights, const std::string& prefix,
              const ModelConfig& config);
// The embedding table as the output projection: [vocab_size].
mx::array logits_from_hidden(const mx::array& h, const WeightMap& weights,
                             const ModelConfig& config);
// A packed projection: ternary 2-bit and non-ternary 1-bit weights through the server's packed
// product, every other width through the framework's.
mx::array qlinear(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                  const ModelConfig& config);

// The array under `name`, or std::runtime_error "weight missing: " + name.
const mx::array& weight(const WeightMap& weights, const std::string& name);
bool has_weight(const WeightMap& weights, const std::string& name);
mx::array silu(const mx::array& x);

std::vector<Cache>& caches();
int32_t& pos();

}  // namespace quon::qwen35_mtp
