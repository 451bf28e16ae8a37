// Streaming settings from the environment, request overrides and the automatic expert cap.
#include "win-tarvo-server/stream/stream_settings.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "win-tarvo-server/model/model_config.h"

namespace quon {

const MoeStreamConfig& moe_stream_config() {
  static const MoeStreamConfig cfg = [] {
    MoeStreamConfig c;
    c.stream = std::getenv("QETA_MOE_STREAM") != nullptr;
    if (const char* e = std::getenv("QETA_MOE_ECAP")) {
      const int v = std::atoi(e);
      if (v > 0) c.expert_cap = v;
    }
    c.drop = std::getenv("QETA_MOE_DROP") != nullptr;
    return c;
  }();
  return cfg;
}

WeightStreamMode parse_stream_mode(const char* v) {
  if (v == nullptr) return WeightStreamMode::Off;
  if (strcasecmp(v, "on") == 0) return WeightStreamMode::On;
  if (strcasecmp(v, "auto") == 0) return WeightStreamMode::Auto;
  return WeightStreamMode::Off;
}

WeightStreamSettings read_weight_stream_settings() {
  WeightStreamSettings s;
  auto env = [](const char* name) -> const char* { return std::getenv(name); };
  if (const char* v = env("QETA_WEIGHT_STREAM")) s.mode = parse_stream_mode(v);
  if (const char* v = env("QETA_WEIGHT_STREAM_TIER")) {
    s.tier = (std::strcmp(v, "ram") == 0 || std::strcmp(v, "RAM") == 0) ? StreamTier::Ram
                                                                        : StreamTier::Ssd;
  }
  if (env("QETA_WEIGHT_STREAM_PREFETCH") != nullptr) s.prefetch = true;
  if (const char* v = env("QETA_WEIGHT_STREAM_BUDGET"))
    s.budget_bytes = std::strtoull(v, nullptr, 10);
  if (const char* v = env("QETA_WEIGHT_STREAM_RESIDENT_EMBED")) {
    const std::string_view t(v);
    s.resident_embed = !(t == "0" || t == "off" || t == "OFF" || t == "false" || t == "FALSE");
  }
  if (const char* v = env("QETA_WEIGHT_STREAM_COMPRESS")) {
    const std::string_view t(v);
    if (t == "int8" || t == "Int8" || t == "INT8") {
      s.compress = CompressFormat::Int8;
    } else if (t == "nf4" || t == "NF4") {
      s.compress = CompressFormat::Nf4;
    } else {
      s.compress = CompressFormat::None;
    }
  }
  return s;
}

const WeightStreamSettings& weight_stream_settings() {
  static const WeightStreamSettings s = read_weight_stream_settings();
  return s;
}

namespace {

bool same_word(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != word[i]) return false;
  }
  return true;
}

const json::Value* member(const json::Value& object, const char* key, json::Type type) {
  auto it = object.obj.find(std::string_view(key));
  if (it == object.obj.end() || it->second.type != type) return nullptr;
  return &it->second;
}

}  // namespace

std::optional<WeightStreamMode> parse_mode_opt(std::string_view text) {
  if (same_word(text, "off")) return WeightStreamMode::Off;
  if (same_word(text, "auto")) return WeightStreamMode::Auto;
  if (same_word(text, "on")) return WeightStreamMode::On;
  return std::nullopt;
}

std::optional<StreamTier> parse_tier_opt(std::string_view text) {
  if (same_word(text, "ram")) return StreamTier::Ram;
  if (same_word(text, "ssd")) return StreamTier::Ssd;
  return std::nullopt;
}

std::optional<CompressFormat> parse_compress_opt(std::string_view text) {
  if (same_word(text, "none")) return CompressFormat::None;
  if (same_word(text, "int8")) return CompressFormat::Int8;
  if (same_word(text, "nf4")) return CompressFormat::Nf4;
  return std::nullopt;
}

StreamOverride parse_stream_override(const json::Value& value) {
  StreamOverride o;
  if (!value.is_object()) return o;
  using json::Type;
  if (const json::Value* v = member(value, "mode", Type::String)) o.mode = parse_mode_opt(v->str);
  if (const json::Value* v = member(value, "prefetch", Type::Bool)) o.prefetch = v->b;
  if (const json::Value* v = member(value, "budget_bytes", Type::Number)) {
    // A negative number or NaN stays unset; a value past the 64-bit range saturates rather
    // than wrapping into a small budget.
    if (v->num >= 0) {
      o.budget_bytes = v->num >= 18446744073709551616.0 ? std::numeric_limits<uint64_t>::max()
                                                        : static_cast<uint64_t>(v->num);
    }
  }
  if (const json::Value* v = member(value, "tier", Type::String)) o.tier = parse_tier_opt(v->str);
  if (const json::Value* v = member(value, "resident_embeddings", Type::Bool)) {
    o.resident_embed = v->b;
  }
  if (const json::Value* v = member(value, "compress", Type::String)) {
    o.compress = parse_compress_opt(v->str);
  }
  return o;
}

WeightStreamSettings resolve_stream_precedence(const WeightStreamSettings& settings,
                                               const StreamOverride& a, const StreamOverride& b,
                                               const StreamOverride& c) {
  WeightStreamSettings s = settings;
  for (const StreamOverride* o : {&a, &b, &c}) {
    if (o->mode) s.mode = *o->mode;
    if (o->tier) s.tier = *o->tier;
    if (o->prefetch) s.prefetch = *o->prefetch;
    if (o->budget_bytes) s.budget_bytes = *o->budget_bytes;
    if (o->resident_embed) s.resident_embed = *o->resident_embed;
    if (o->compress) s.compress = *o->compress;
  }
  return s;
}

bool should_stream(uint64_t model_bytes, const StreamConfig& config) {
  return config.budget_bytes < model_bytes;
}

StreamPolicy resolve_stream_policy(WeightStreamMode mode, uint64_t model_bytes,
                                   uint64_t budget_bytes) {
  switch (mode) {
    case WeightStreamMode::Auto: {
      StreamConfig config;
      config.budget_bytes = budget_bytes;
      return {should_stream(model_bytes, config), false};
    }
    case WeightStreamMode::On:
      return {true, true};
    default:
      return {false, false};
  }
}

bool prefetch_allowed(CompressFormat format) { return format == CompressFormat::None; }

const char* stream_mode_name(WeightStreamMode mode) {
  switch (mode) {
    case WeightStreamMode::Auto:
      return "auto";
    case WeightStreamMode::On:
      return "on";
    default:
      return "off";
  }
}

const char* stream_tier_name(StreamTier tier) { return tier == StreamTier::Ram ? "ram" : "ssd"; }

const char* compress_format_name(CompressFormat format) {
  switch (format) {
    case CompressFormat::Int8:
      return "int8";
    case CompressFormat::Nf4:
      return "nf4";
    default:
      return "none";
  }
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
