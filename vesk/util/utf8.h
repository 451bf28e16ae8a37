// UTF-8 checks and repairs for text that arrives as raw bytes (process arguments, file names).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::util {

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every maximal ill-formed subsequence replaced by U+FFFD, so that one bad byte
// costs one replacement character and valid text around it is kept as it is.
std::string to_utf8_lossy(std::string_view bytes);

// The longest prefix of `text` that is at most `max_bytes` long and does not end inside a
// multi-byte character.
std::string_view head_at_boundary(std::string_view text, std::size_t max_bytes);

// The whole file as text; none when it cannot be opened or read, or is not valid UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

// The code point that starts at byte `i` of valid UTF-8 text; `i` moves past it.
char32_t next_code_point(std::string_view text, std::size_t& i);

// Membership in Unicode's White_Space property.
bool is_white_space(char32_t c);

// `text` without leading and trailing White_Space characters (valid UTF-8 assumed).
std::string_view trim_white_space(std::string_view text);

}  // namespace vesk::util
