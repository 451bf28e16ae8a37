// Validation of the sampling keys and their number grammar.
#include "vesk/sampling/keys.h"

#include <fmt/format.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "vesk/sampling/flags.h"
#include "vesk/sampling/store.h"

namespace vesk::sampling::keys {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// The grammar of a number: sign, digits with an optional point (digits on at least one side),
// optional exponent; or one of the words inf, infinity, nan in any case. from_chars does the
// conversion but accepts neither a leading "+" nor some forms this grammar refuses, so the text
// is checked first.
std::optional<float> read_f32(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (ieq(body, "inf") || ieq(body, "infinity")) {
    return negative ? -INFINITY : INFINITY;
  }
  if (ieq(body, "nan")) return NAN;
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double wide = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), wide);
  if (ec == std::errc::result_out_of_range) {
    // Past the range of a double: a negative exponent means a value too small, else too large.
    const auto e = body.find_first_of("eE");
    wide =
        (e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-') ? 0.0 : INFINITY;
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  const float value = std::fabs(wide) > FLT_MAX ? INFINITY : static_cast<float>(wide);
  return negative ? -value : value;
}

// Shortest plain decimal form, no fraction when whole: 0, 2, -2, 0.5, 1000; NaN as NaN.
std::string number_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

constexpr std::string_view kKeys = "temperature|top_p|top_k|presence_penalty|repetition_penalty";

std::expected<std::uint32_t, std::string> parse_top_k(std::string_view value) {
  std::string_view digits = value;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  std::uint64_t n = 0;
  bool ok = !digits.empty();
  for (char c : digits) {
    if (!is_digit(c)) {
      ok = false;
      break;
    }
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > 0xFFFFFFFFull) {
      ok = false;
      break;
    }
  }
  if (!ok) return std::unexpected(fmt::format("top_k must be an integer >= 1, got {}", value));
  if (n == 0) return std::unexpected(std::string("top_k must be >= 1"));
  return static_cast<std::uint32_t>(n);
}

}  // namespace

bool is_reset_word(std::string_view value) {
  return value == "default" || value == "unset" || value == "off";
}

std::expected<float, std::string> parse_ranged(std::string_view value, float lowest, float highest,
                                               std::string_view key) {
  auto number = read_f32(value);
  if (!number) return std::unexpected(fmt::format("{} must be a number, got {}", key, value));
  if (*number >= lowest && *number <= highest) return *number;
  return std::unexpected(fmt::format("{} must be in {}..={}, got {}", key, number_text(lowest),
                                     number_text(highest), number_text(*number)));
}

std::expected<void, std::string> set_config_key(std::string_view key, std::string_view value) {
  auto loaded = store::load_for_update();
  if (!loaded) return std::unexpected(loaded.error());
  SamplingConfig config = *loaded;
  const bool reset = is_reset_word(value);
  auto ranged = [&](std::optional<float>& slot, float lo,
                    float hi) -> std::expected<void, std::string> {
    if (reset) {
      slot.reset();
      return {};
    }
    auto v = parse_ranged(value, lo, hi, key);
    if (!v) return std::unexpected(v.error());
    slot = *v;
    return {};
  };
  std::expected<void, std::string> changed;
  if (key == "temperature") {
    if (reset) {
      config.temperature = SamplingConfig{}.temperature;
    } else {
      auto v = parse_ranged(value, 0, 2, key);
      if (!v) return std::unexpected(v.error());
      config.temperature = *v;
    }
  } else if (key == "top_p") {
    changed = ranged(config.top_p, 0, 1);
  } else if (key == "top_k") {
    if (reset) {
      config.top_k.reset();
    } else {
      auto v = parse_top_k(value);
      if (!v) return std::unexpected(v.error());
      config.top_k = *v;
    }
  } else if (key == "presence_penalty") {
    changed = ranged(config.presence_penalty, -2, 2);
  } else if (key == "repetition_penalty") {
    changed = ranged(config.repetition_penalty, 1, 2);
  } else {
    return std::unexpected(fmt::format("sampling key must be {}, got {}", kKeys, key));
  }
  if (!changed) return changed;
  auto saved = store::save_config(config);
  if (!saved) return saved;
  flags::set(config);
  return {};
}

void seed_flags(const SamplingConfig& config) { flags::set(config); }

}  // namespace vesk::sampling::keys
