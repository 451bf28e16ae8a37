#include "vesk/tool/swift_string_decode/swift_string_decode.h"

#include <string_view>

#include "vesk/util/utf8.h"

namespace vesk::tool::swift_string_decode {

namespace parse_u64 {

namespace {
std::optional<std::uint64_t> digits(std::string_view s, unsigned base) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = unsigned(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
    else return std::nullopt;
    if (__builtin_mul_overflow(v, std::uint64_t{base}, &v) ||
        __builtin_add_overflow(v, std::uint64_t{d}, &v))
      return std::nullopt;
  }
  return v;
}
}  // namespace

std::optional<std::uint64_t> parse_u64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view s = util::trim_white_space(value.get_ref<const std::string&>());
  while (s.ends_with(',')) s.remove_suffix(1);
  if (s.starts_with("0x") || s.starts_with("0X")) return digits(s.substr(2), 16);
  return digits(s, 10);
}

}  // namespace parse_u64

namespace decode_pair {

std::optional<std::string> decode_pair(std::uint64_t word0, std::uint64_t word1) {
  if ((word1 >> 60) != 0xE) return std::nullopt;
  const unsigned count = unsigned(word1 >> 56) & 0xF;
  std::string out;
  for (unsigned i = 0; i < count; ++i) {
    const std::uint64_t w = i < 8 ? word0 : word1;
    const char c = static_cast<char>((w >> (8 * (i % 8))) & 0xFF);
    if (c < 0x20 || c > 0x7E) return std::nullopt;
    out += c;
  }
  return out;
}

}  // namespace decode_pair

}  // namespace vesk::tool::swift_string_decode
