// Small readers of program output: an unsigned decimal and white-space trimming.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk::util {

// An optional leading '+' and then only the digits 0-9, within 64 bits; none otherwise.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);
// `text` without ASCII white space at either end.
std::string_view trim_space(std::string_view text);

}  // namespace vesk::util
