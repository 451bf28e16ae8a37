// Streaming settings from the environment, request overrides and the automatic expert cap.
#include "win-tarvo-server/stream/stream_settings.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "win-tarvo-server/model/model_config.h"

namespace quon {

// Turns environment variables and request JSON into streaming settings, and works out how many
// experts may stay in memory. Environment values are read once into static records; a request's
// overrides are parsed field by field and laid over them by resolve_stream_precedence, and
// resolve_stream_policy turns a mode and two sizes into a decision. Separately,
// build_expert_layout splits a weight map into expert and resident bytes, and auto_ecap derives a
// cap from byte sizes and memory limits. Bad input falls back to a default or an unset field
// rather than raising an error.
MoeStreamConfig read_moe_stream_config(const char* (*env)(const char* name)) {
  MoeStreamConfig c;
  c.stream = env("QETA_MOE_STREAM") != nullptr;
  if (const char* e = env("QETA_MOE_ECAP")) {
    // The leading decimal integer; a value without digits reads as 0 and is ignored.
    const long long v = std::strtoll(e, nullptr, 10);
    // "12abc" gives 12. A value beyond the 32-bit range is ignored and the default of 8 stays;
    // strtoll saturates on overflow, so even longer numbers end up here.
    if (v > 0 && v <= std::numeric_limits<int32_t>::max()) c.expert_cap = static_cast<int32_t>(v);
  }
  c.drop = env("QETA_MOE_DROP") != nullptr;
  return c;
}

const MoeStreamConfig& moe_stream_config() {
  // The lambda captures nothing and so converts to the plain function pointer the reader takes.
  // Changes to the environment after the first call have no effect.
  static const MoeStreamConfig cfg =
      read_moe_stream_config([](const char* name) -> const char* { return std::getenv(name); });
  return cfg;
}

// Cannot tell an unknown word from "off"; parse_mode_opt can, which matters for requests.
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
    // Only these two spellings select Ram; any other value, "Ram" included, gives Ssd.
    s.tier = (std::strcmp(v, "ram") == 0 || std::strcmp(v, "RAM") == 0) ? StreamTier::Ram
                                                                        : StreamTier::Ssd;
  }
  // Presence alone counts, so even the value "0" turns prefetching on.
  if (env("QETA_WEIGHT_STREAM_PREFETCH") != nullptr) s.prefetch = true;
  // Text without leading digits reads as 0, and under Auto a budget of 0 streams every model that
  // has any bytes.
  if (const char* v = env("QETA_WEIGHT_STREAM_BUDGET"))
    s.budget_bytes = std::strtoull(v, nullptr, 10);
  if (const char* v = env("QETA_WEIGHT_STREAM_RESIDENT_EMBED")) {
    const std::string_view t(v);
    // Only these five spellings switch it off; an empty value or "no" leaves it on.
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

// Only the text is folded to lower case, so the word must be passed in lower case. The sizes are
// compared first, which keeps "on " from matching "on".
bool same_word(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != word[i]) return false;
  }
  return true;
}

// A member of the wrong type is treated like a missing one. The result points into the object and
// is valid only as long as that object is.
const json::Value* member(const json::Value& object, const char* key, json::Type type) {
  auto it = object.obj.find(std::string_view(key));
  if (it == object.obj.end() || it->second.type != type) return nullptr;
  return &it->second;
}

}  // namespace

// An unknown word gives nothing rather than Off, so a typo in a request cannot switch off a mode
// set for the process.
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
      // The limit is 2^64, which a double holds exactly. It is tested before the cast because
      // converting a larger double is undefined; fractions are cut, so 1024.9 becomes 1024.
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
  // The tests ask whether a field is set, not what it holds: a prefetch of false in c still
  // replaces a true from a. Fields merge one by one, so a's tier survives when only the mode is
  // set later.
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
  // Strictly smaller: a model of exactly the budget stays resident.
  return config.budget_bytes < model_bytes;
}

StreamPolicy resolve_stream_policy(WeightStreamMode mode, uint64_t model_bytes,
                                   uint64_t budget_bytes) {
  // Only Auto looks at the sizes. The forced flag lets a caller tell streaming that was demanded
  // from streaming that followed from the budget.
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

// These names are words that parse_mode_opt accepts, so a printed mode can be parsed back; the
// tier and format names match their parsers likewise.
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

namespace {

// A whole component that is an optional '-' and digits, within 32-bit range.
bool parse_index(std::string_view c, int64_t& out) {
  size_t i = c.size() > 0 && c[0] == '-' ? 1 : 0;
  // Refuses an empty component and a lone "-". Ten digits are enough for 2147483647 and keep v far
  // below the 64-bit limit, so the loop cannot overflow before the range check.
  if (i == c.size() || c.size() - i > 10) return false;
  int64_t v = 0;
  for (; i < c.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(c[i]))) return false;
    v = v * 10 + (c[i] - '0');
  }
  if (c[0] == '-') v = -v;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  out = v;
  return true;
}

}  // namespace

bool is_expert_tensor_key(const std::string& name, int32_t experts) {
  if (experts <= 0 || name.empty()) return false;
  std::vector<std::string_view> parts;
  const std::string_view all = name;
  // Splits at the dots and keeps empty components; a name without a dot becomes a single part.
  for (size_t at = 0;;) {
    const size_t dot = all.find('.', at);
    parts.push_back(all.substr(at, dot == std::string_view::npos ? std::string_view::npos
                                                                 : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  // The first deciding component wins. With 8 experts, "mlp.experts.3.w" is an expert key, while
  // "mlp.experts.8.w" is not: its index is out of range and the scan goes on to the end.
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "shared_expert" || parts[i] == "shared_expert_gate") return false;
    if (parts[i] == "switch_mlp") return true;
    if (parts[i] == "experts") {
      if (i + 1 == parts.size()) return false;
      int64_t v = 0;
      if (parse_index(parts[i + 1], v) && v >= 0 && v < experts) return true;
    }
  }
  return false;
}

ExpertLayout build_expert_layout(const WeightMap& weights, const ModelConfig& config) {
  ExpertLayout out;
  const int32_t experts = config.num_experts;
  for (const auto& [name, a] : weights) {
    const uint64_t bytes = static_cast<uint64_t>(a.itemsize()) * a.size();
    bool expert = false;
    if (experts > 0) {
      const size_t dot_e = name.find(".e");
      const bool sliced = name.size() > 5 && dot_e != std::string::npos &&
                          dot_e <= name.size() - 5 &&
                          std::isdigit(static_cast<unsigned char>(name.back()));
      if (sliced) {
        expert = is_expert_tensor_key(name, experts);
      } else {
        // A stacked tensor must have one row per expert: with 64 experts a first dimension of 64
        // counts and 32 does not. A scalar has no first dimension to check and passes on its name.
        expert = is_expert_tensor_key(name, experts) &&
                 (a.ndim() == 0 || a.shape(0) == experts);
      }
    }
    // Each tensor is added to exactly one of the two sums, so together they give the size of the
    // whole map.
    if (expert) {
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

namespace {

// a - b without overflow: the result saturates at the 64-bit range.
int64_t sub_sat(int64_t a, int64_t b) {
  int64_t r = 0;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  // Overflow with a negative b can only go upwards, otherwise only downwards.
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t as_i64(uint64_t v) {
  // A plain cast of a larger value would turn negative and look like no room at all.
  return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : static_cast<int64_t>(v);
}

}  // namespace

AutoEcapResult auto_ecap(const AutoEcapIn& in) {
  // Without a size per expert no room can be divided, and zero would be a divisor below. The
  // result is the request raised to min_cap, or min_cap itself, with reason 4 in both cases.
  if (in.experts <= 0 || in.expert_bytes == 0) {
    return {in.requested_cap > 0 ? std::max(in.min_cap, in.requested_cap) : in.min_cap, 4};
  }
  const int32_t lo = std::max(in.min_cap, 1);
  // The experts that fit a room of r bytes, at least lo.
  auto fit = [&](int64_t r) -> int32_t {
    // Even with no room left the cap stays at lo, so the result can exceed a limit that is too
    // tight.
    if (r <= 0) return lo;
    // Rounds down: 10 GiB of room at 1.5 GiB per expert index gives 6.
    const int64_t n = r / in.expert_bytes;
    return std::max<int64_t>(lo, std::min<int64_t>(in.experts, n));
  };
  // A limit that is not given counts as room for every expert, so it never decides the minimum
  // below.
  const int32_t absent = std::max(in.experts, lo);
  // A budget of 20 GiB with 8 resident and 2 in reserve leaves 10 GiB for experts.
  const int32_t alloc_cap =
      in.alloc_budget != 0
          ? fit(sub_sat(sub_sat(in.alloc_budget, in.resident_bytes), in.alloc_reserve))
          : absent;
  // At least 4 GiB stays free, and a twelfth of the installed memory once that is more: 4 GiB on a
  // 24 GiB machine, 8 GiB on 96 GiB.
  const int64_t headroom = std::max<int64_t>(int64_t{1} << 32, as_i64(in.total_ram / 12));
  const int32_t avail_cap =
      in.available_bytes != 0
          ? fit(sub_sat(sub_sat(in.available_bytes, headroom), in.resident_bytes))
          : absent;
  int32_t share_cap = absent;
  if (!in.no_share_ceiling && in.ram_share > 0 && in.total_ram != 0) {
    const double share = std::floor(static_cast<double>(in.total_ram) * in.ram_share);
    // The literal rounds to 2^64 as a double, so values that would not fit the cast are caught
    // first.
    const uint64_t bytes = share >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max()
                                                           : static_cast<uint64_t>(share);
    share_cap = fit(sub_sat(as_i64(bytes), in.resident_bytes));
  }
  const int32_t c = std::min({alloc_cap, avail_cap, share_cap});
  // With lo 2 and c 6, a request of 8 gives 6 and a request of 1 gives 2.
  if (in.requested_cap > 0) return {std::max(lo, std::min(c, in.requested_cap)), 4};
  uint32_t reason = 1;
  // The order settles ties: if several limits give the same c, the RAM share is named before
  // available memory, and the allocation budget only when neither matches.
  if (c >= in.experts) {
    reason = 0;
  } else if (share_cap == c) {
    reason = 3;
  } else if (avail_cap == c) {
    reason = 2;
  }
  return {c, reason};
}

}  // namespace quon
