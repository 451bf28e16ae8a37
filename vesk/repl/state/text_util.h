// Character counts and cuts over UTF-8 text, and Unicode white space, for the transcript's
// counts and labels.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::repl::text {

// Unicode scalar values (bytes that do not continue a character).
std::size_t char_count(std::string_view s);
// The first `n` characters.
std::string_view first_chars(std::string_view s, std::size_t n);
// The longest prefix of at most `max_bytes` that ends on a character boundary.
std::string_view head_bytes(std::string_view s, std::size_t max_bytes);
// Unicode White_Space at both ends removed.
std::string_view trim_ws(std::string_view s);
std::string_view trim_ws_start(std::string_view s);
std::string_view trim_ws_end(std::string_view s);
bool is_ws_only(std::string_view s);
// The fields between runs of Unicode white space.
std::vector<std::string_view> split_ws(std::string_view s);

}  // namespace vesk::repl::text
