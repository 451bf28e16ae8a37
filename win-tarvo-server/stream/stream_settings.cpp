// Streaming settings from the environment and the automatic expert cap.
#include "win-tarvo-server/stream/stream_settings.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "win-tarvo-server/model/model_config.h"

namespace quon {

const MoeStreamConfig& moe_stream_config() {
  static const MoeStreamConfig cfg = [] {
    MoeStreamConfig c;
    c.stream = std::getenv("QETA_MOE_STREAM") != nullptr;
    if (const char* e = std::getenv("QETA_MOE_ECAP")) {
      const int v = std::atoi(e);
      if (v > 0) c.ecap = v;
    }
    c.drop = std::getenv("QETA_MOE_DROP") != nullptr;
    return c;
  }();
  return cfg;
}

WeightStreamMode parse_weight_stream_mode(const char* v) {
  if (v == nullptr) return WeightStreamMode::off;
  if (strcasecmp(v, "on") == 0) return WeightStreamMode::on;
  if (strcasecmp(v, "auto") == 0) return WeightStreamMode::auto_;
  return WeightStreamMode::off;
}

const WeightStreamSettings& weight_stream_settings() {
  static const WeightStreamSettings s{parse_weight_stream_mode(std::getenv("QETA_WEIGHT_STREAM"))};
  return s;
}

bool is_expert_tensor_key(const std::string& name, int num_experts) {
  if (num_experts <= 0) return false;
  if (name.find(".mlp.switch_mlp.") != std::string::npos) return true;
  static const std::string kExperts = ".experts.";
  for (size_t at = name.find(kExperts); at != std::string::npos; at = name.find(kExperts, at + 1)) {
    size_t i = at + kExperts.size();
    long idx = 0;
    size_t digits = 0;
    while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])) && digits < 9) {
      idx = idx * 10 + (name[i] - '0');
      ++i;
      ++digits;
    }
    if (digits > 0 && i < name.size() && name[i] == '.' && idx < num_experts) return true;
  }
  return false;
}

ExpertLayout build_expert_layout(const WeightMap& weights, const ModelConfig& config) {
  ExpertLayout out;
  for (const auto& [name, a] : weights) {
    const uint64_t bytes = static_cast<uint64_t>(a.itemsize()) * a.size();
    if (config.num_experts > 0 && is_expert_tensor_key(name, config.num_experts)) {
      out.expert_bytes += bytes;
      out.expert_keys.insert(name);
    } else {
      out.resident_bytes += bytes;
    }
  }
  return out;
}

const char* AutoEcapResult::reason_str() const {
  switch (reason) {
    case 0:
      return "all experts fit budget -> full resident, no streaming";
    case 1:
      return "capped by allocation budget";
    case 2:
      return "capped by current available memory";
    case 3:
      return "capped by RAM-share ceiling";
    case 4:
      return "user-requested ecap (clamped to safe range)";
    default:
      return "unknown";
  }
}

AutoEcapResult auto_ecap(const AutoEcapIn& in) {
  if (in.num_experts < 1 || in.per_expert_bytes == 0) {
    const int32_t cap = in.requested_cap > 0 ? std::max(in.requested_cap, in.min_cap) : in.min_cap;
    return {cap, 4};
  }
  const int32_t lo = std::max(in.min_cap, 1);
  const int32_t hi = std::max(in.num_experts, lo);
  // Free memory as a signed quantity so that a deficit stays a deficit.
  auto fit = [&](long double free) -> int32_t {
    if (free < 1) return lo;
    const long double n = free / static_cast<long double>(in.per_expert_bytes);
    const int32_t k = n >= in.num_experts ? in.num_experts : static_cast<int32_t>(n);
    return std::max(lo, k);
  };
  auto ld = [](uint64_t v) { return static_cast<long double>(v); };
  const int32_t budget_cap =
      in.budget_bytes != 0 ? fit(ld(in.budget_bytes) - ld(in.resident_bytes) - ld(in.slack_bytes))
                           : hi;
  const uint64_t reserve = in.total_bytes > 51539607563ULL ? in.total_bytes / 12 : (4ULL << 30);
  const int32_t avail_cap = in.available_bytes != 0
                                ? fit(ld(in.available_bytes) - ld(reserve) - ld(in.resident_bytes))
                                : hi;
  const int32_t share_cap = (!in.no_share_ceiling && in.total_bytes != 0 && in.ram_share != 0)
                                ? fit(ld(in.total_bytes) * in.ram_share - ld(in.resident_bytes))
                                : hi;
  const int32_t m = std::min(budget_cap, avail_cap);
  if (in.requested_cap <= 0) {
    if (share_cap >= m) {
      int32_t reason = 1;
      if (m >= in.num_experts) {
        reason = 0;
      } else if (share_cap == m) {
        reason = 3;
      } else if (avail_cap == m) {
        reason = 2;
      }
      return {m, reason};
    }
    return {share_cap, share_cap < in.num_experts ? 3 : 0};
  }
  const int32_t ceiling = share_cap >= m ? m : share_cap;
  return {std::max(lo, std::min(in.requested_cap, ceiling)), 4};
}

}  // namespace quon
