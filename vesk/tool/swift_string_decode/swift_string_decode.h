// Decoding the ASCII form of Swift's small strings from the two 64-bit words of a string value.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vesk::tool::swift_string_decode {

namespace parse_u64 {
// A non-negative integral JSON number, or a string of hexadecimal ("0x…") or decimal digits
// (trailing commas dropped); nothing otherwise.
std::optional<std::uint64_t> parse_u64(const nlohmann::json& value);
}  // namespace parse_u64

namespace decode_pair {
// The text when the high nibble of `word1` is 0xE and the counted bytes are printable ASCII.
std::optional<std::string> decode_pair(std::uint64_t word0, std::uint64_t word1);
}  // namespace decode_pair

}  // namespace vesk::tool::swift_string_decode
