// Text helpers of the slash commands: the Unicode white-space set, word splitting and trimming.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::repl::commands::text {

// Code points 9–13, 32, 133, 160, 5760, 8192–8202, 8232, 8233, 8239, 8287, 12288.
bool is_space(char32_t c);
// The byte length of the white-space character at `i`, 0 when there is none there.
std::size_t space_at(std::string_view s, std::size_t i);
std::string_view trim(std::string_view s);
// Words between runs of white space.
std::vector<std::string_view> words(std::string_view s);
// An optional "+" and decimal digits only, within 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s);
// The first `n` characters (code points) of `s`.
std::string_view first_chars(std::string_view s, std::size_t n);
std::size_t char_count(std::string_view s);

}  // namespace vesk::repl::commands::text
