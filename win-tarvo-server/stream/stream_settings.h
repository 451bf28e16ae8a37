// Process-wide weight-streaming and expert-streaming settings, a request's weight-stream override
// and how it merges over them, the automatic expert cap, the expert/resident split of a weight
// map, and the compression formats of streamed groups.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/weight_map.h"

namespace quon {

struct ModelConfig;

struct MoeStreamConfig {
  bool stream = false;     // QETA_MOE_STREAM present, whatever its value
  int32_t expert_cap = 8;  // QETA_MOE_ECAP when its leading integer is above 0
  bool drop = false;       // QETA_MOE_DROP present: read expert rows past the page cache
};
// Read once, on first use.
const MoeStreamConfig& moe_stream_config();
// The record as the given environment lookup describes it; moe_stream_config calls it once
// with the process environment.
MoeStreamConfig read_moe_stream_config(const char* (*env)(const char* name));

// A routed-expert tensor name of a model with E experts: a "switch_mlp" component, or an
// "experts" component followed by an index 0 <= i < E, met before any "shared_expert" or
// "shared_expert_gate" component.
bool is_expert_tensor_key(const std::string& name, int32_t experts);

struct ExpertLayout {
  uint64_t resident_bytes = 0;
  uint64_t expert_bytes = 0;
  std::unordered_set<std::string> expert_keys;
};
// Expert tensors are per-expert slices (names ending ".e<digits>") with an expert key, and
// stacked tensors with an expert key whose first dimension is the expert count.
ExpertLayout build_expert_layout(const WeightMap& weights, const ModelConfig& config);

struct AutoEcapIn {
  int32_t experts = 0;          // routed experts per layer
  int32_t min_cap = 0;          // the least cap
  int32_t requested_cap = 0;    // 0 or less: no request
  int64_t expert_bytes = 0;     // one expert index over all MoE layers; 0: absent
  int64_t resident_bytes = 0;   // resident whatever the cap
  int64_t alloc_budget = 0;     // 0: no allocation budget
  int64_t alloc_reserve = 0;    // kept free inside the allocation budget
  int64_t available_bytes = 0;  // memory available now; 0: absent
  uint64_t total_ram = 0;       // installed memory; 0: absent
  bool no_share_ceiling = false;
  double ram_share = 0.0;  // share of the installed memory the model may take
};
struct AutoEcapResult {
  int32_t cap = 0;
  uint32_t reason = 0;  // 0 all fit, 1 allocation budget, 2 available memory, 3 RAM share, 4 request
  const char* reason_str() const;
};
// The experts per layer that fit the allocation budget, the available memory and the RAM share,
// each of at least max(min_cap, 1); a request is clamped into that range.
AutoEcapResult auto_ecap(const AutoEcapIn& in);

enum class CompressFormat : int32_t { None = 0, Int8 = 1, Nf4 = 2 };

// --- weight streaming ---------------------------------------------------------------------------
// Off never streams; Auto streams a model larger than the byte budget; On always streams.
enum class WeightStreamMode : int32_t { Off = 0, Auto = 1, On = 2 };
// Ram keeps every group loaded once for the rest of the request; Ssd reads each use from disk.
enum class StreamTier : int32_t { Ram = 0, Ssd = 1 };

struct WeightStreamSettings {
  WeightStreamMode mode = WeightStreamMode::Off;
  StreamTier tier = StreamTier::Ssd;
  bool prefetch = false;       // load the next decoder layer in the background
  uint64_t budget_bytes = 0;   // under Auto, a model of at most this many bytes stays resident
  bool resident_embed = true;  // keep the embedding group for the whole forward pass
  CompressFormat compress = CompressFormat::None;  // format of the group shards
};

// A request's own values; an unset field leaves the setting as it is.
struct StreamOverride {
  std::optional<WeightStreamMode> mode;
  std::optional<StreamTier> tier;
  std::optional<bool> prefetch;
  std::optional<uint64_t> budget_bytes;
  std::optional<bool> resident_embed;
  std::optional<CompressFormat> compress;
};

// What one streamed forward pass consults.
struct StreamConfig {
  uint64_t budget_bytes = 0;
  StreamTier tier = StreamTier::Ssd;
  bool prefetch = false;
  bool resident_embed = true;
};

struct StreamPolicy {
  bool stream = false;
  bool forced = false;  // streaming was demanded (mode On)
};

// Read once, on first use, from QETA_WEIGHT_STREAM, QETA_WEIGHT_STREAM_TIER, _PREFETCH, _BUDGET,
// _RESIDENT_EMBED and _COMPRESS; never changed afterwards.
const WeightStreamSettings& weight_stream_settings();
// The settings as the environment gives them now; weight_stream_settings keeps the first answer.
WeightStreamSettings read_weight_stream_settings();
// "on" / "auto" in any letter case; anything else, also null, is Off.
WeightStreamMode parse_stream_mode(const char* value);

// The whole word, ASCII letters in any case; nothing for any other text.
std::optional<WeightStreamMode> parse_mode_opt(std::string_view text);
std::optional<StreamTier> parse_tier_opt(std::string_view text);
std::optional<CompressFormat> parse_compress_opt(std::string_view text);
// The "weight_stream" member of a chat body. A value that is not an object, a member of another
// JSON type, an unknown word or a negative budget leaves the field unset. Never throws.
StreamOverride parse_stream_override(const json::Value& value);

// The settings with the set fields of `a`, then `b`, then `c` in place: later overrides win.
WeightStreamSettings resolve_stream_precedence(const WeightStreamSettings& settings,
                                               const StreamOverride& a, const StreamOverride& b,
                                               const StreamOverride& c);
StreamPolicy resolve_stream_policy(WeightStreamMode mode, uint64_t model_bytes,
                                   uint64_t budget_bytes);
// The model is larger than the budget.
bool should_stream(uint64_t model_bytes, const StreamConfig& config);
// Compressed shards are dequantised on load: only plain shards are prefetched.
bool prefetch_allowed(CompressFormat format);

const char* stream_mode_name(WeightStreamMode mode);      // "off", "auto", "on"
const char* stream_tier_name(StreamTier tier);            // "ram", "ssd"
const char* compress_format_name(CompressFormat format);  // "none", "int8", "nf4"

}  // namespace quon
