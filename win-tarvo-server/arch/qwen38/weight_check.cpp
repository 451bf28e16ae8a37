#include "win-tarvo-server/arch/qwen38/weight_check.h"

#include <stdexcept>
#include <string>

#include "win-tarvo-server/arch/qwen35/weight_check.h"

namespace quon::qwen38 {
namespace {

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

void check_weights(const WeightMap& weights, const ModelConfig& config) {
  // Every product and the embedding read packed words with their scales: a plain matrix (two
  // axes, not packed words) or words without scales cannot be served.
  for (const auto& [name, a] : weights) {
    if (!ends_with(name, ".weight") || a.ndim() != 2) continue;
    const std::string base = name.substr(0, name.size() - 7);
    if (a.dtype() != mx::uint32) {
      throw std::runtime_error("tensor " + name +
                               " is not quantised: Qwen 3.8 reads packed weights with scales");
    }
    if (!weights.contains(base + ".scales")) {
      throw std::runtime_error("checkpoint lacks tensor " + base + ".scales");
    }
  }
  if (!config.tie_word_embeddings && !weights.contains("language_model.lm_head.weight")) {
    throw std::runtime_error("untied Qwen 3.8 checkpoint is missing language_model.lm_head.weight");
  }
  // Sizes, layer kinds and shapes follow the rest of the hybrid family.
  qwen35::check_weights(weights, config);
}

}  // namespace quon::qwen38
