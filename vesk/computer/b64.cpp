/*
 * Turns base64 text into bytes by collecting six bits per character and emitting a byte as soon as
 * eight are there; val maps one character, and decode calls it and stops at its first error.
 */
#include "vesk/computer/b64.h"

#include <fmt/format.h>

namespace vesk::computer::backend::cua::b64 {

std::expected<std::uint8_t, std::string> val::val(unsigned char byte) {
  if (byte >= 'A' && byte <= 'Z') return static_cast<std::uint8_t>(byte - 'A');
  if (byte >= 'a' && byte <= 'z') return static_cast<std::uint8_t>(byte - 'a' + 26);
  if (byte >= '0' && byte <= '9') return static_cast<std::uint8_t>(byte - '0' + 52);
  if (byte == '+') return std::uint8_t{62};
  if (byte == '/') return std::uint8_t{63};
  return std::unexpected(fmt::format("bad base64 byte {}", static_cast<unsigned>(byte)));
}

std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  unsigned pending = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') continue;
    if (c == '=') break;
    auto v = val::val(c);
    if (!v) return std::unexpected(std::move(v.error()));
    acc = (acc << 6) | *v;
    // pending counts the unused low bits of acc and is 0, 2, 4 or 6 here. "TW" gives 19 and 22:
    // acc becomes 1238, pending is 6, and 1238 >> 4 is 77, "M", with 4 bits left over.
    if (pending < 2) {
      pending += 6;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>((acc >> (pending - 2)) & 0xFF));
    pending -= 2;
  }
  return out;
}

}  // namespace vesk::computer::backend::cua::b64
