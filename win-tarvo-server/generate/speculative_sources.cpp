#include "win-tarvo-server/generate/speculative_sources.h"

#include <cstdlib>

#include "win-tarvo-server/generate/arch_registry.h"

namespace quon {
namespace spec {

std::optional<std::string> extdraft_env_path() {
  const char* v = std::getenv("QETA_DRAFT_MODEL");
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

bool mtp_available(const WeightMap& weights) {
  if (std::getenv("QETA_NO_MTP") != nullptr) return false;
  if (std::getenv("QETA_MTP") == nullptr) return false;
  if (!arch_has_mtp_draft()) return false;
  return weights.count("mtp.fc.weight") != 0;
}

}  // namespace spec

bool extdraft_prefers_serial() { return spec::extdraft_env_path().has_value(); }

bool mtp_prefers_serial(const WeightMap& weights) { return spec::mtp_available(weights); }

bool ngram_prefers_serial(const ModelConfig& config) {
  if (std::getenv("QETA_NO_NGRAM") != nullptr) return false;
  return config.num_experts <= 0;
}

}  // namespace quon
