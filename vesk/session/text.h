// Text helpers shared by sessions and memory: Unicode white space, scalar-value counting and
// full Unicode lower-casing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::session::text {

// Unicode White_Space at both ends removed.
std::string_view trim(std::string_view s);
// Split at runs of Unicode White_Space; no empty words.
std::vector<std::string_view> split_ws(std::string_view s);
// Byte length of the first `n` scalar values (the whole text when it has fewer); invalid bytes
// count as one value each.
std::size_t prefix_bytes(std::string_view s, std::size_t n);
std::size_t scalar_count(std::string_view s);
// Full Unicode lower-case mapping (invalid UTF-8 replaced first).
std::string lower(std::string_view s);

}  // namespace vesk::session::text
