// Process-wide weight-streaming and expert-streaming settings, the automatic expert cap, the
// expert/resident split of a weight map, and the compression formats of streamed groups.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "win-tarvo-server/foundation/mx.h"

namespace quon {

struct ModelConfig;

struct MoeStreamConfig {
  bool stream = false;  // QETA_MOE_STREAM present
  int ecap = 8;         // QETA_MOE_ECAP when a positive number
  bool drop = false;    // QETA_MOE_DROP present
};
// Read once, on first use.
const MoeStreamConfig& moe_stream_config();

enum class WeightStreamMode : int { off = 0, auto_ = 1, on = 2 };
struct WeightStreamSettings {
  WeightStreamMode mode = WeightStreamMode::off;
};
// Read once, on first use: QETA_WEIGHT_STREAM "on" / "auto" (any case), anything else off.
const WeightStreamSettings& weight_stream_settings();
WeightStreamMode parse_weight_stream_mode(const char* value);

using WeightMap = std::unordered_map<std::string, mx::array>;

// A routed-expert tensor of a model with `num_experts` experts: a stacked switch_mlp tensor or
// one named ".experts.<i>." with i below the expert count.
bool is_expert_tensor_key(const std::string& name, int num_experts);

struct ExpertLayout {
  uint64_t resident_bytes = 0;
  uint64_t expert_bytes = 0;
  std::unordered_set<std::string> expert_keys;
};
ExpertLayout build_expert_layout(const WeightMap& weights, const ModelConfig& config);

struct AutoEcapIn {
  int32_t num_experts = 0;
  int32_t min_cap = 0;
  int32_t requested_cap = 0;
  uint64_t per_expert_bytes = 0;
  uint64_t resident_bytes = 0;
  uint64_t budget_bytes = 0;
  uint64_t slack_bytes = 0;
  uint64_t available_bytes = 0;
  uint64_t total_bytes = 0;
  bool no_share_ceiling = false;
  double ram_share = 0.0;
};
struct AutoEcapResult {
  int32_t cap = 0;
  int32_t reason = 0;
  const char* reason_str() const;
};
AutoEcapResult auto_ecap(const AutoEcapIn& in);

enum class CompressFormat : uint8_t { None = 0, Int8 = 1, NF4 = 2 };

}  // namespace quon
