// Small helpers for program text: an unsigned decimal, white-space trimming, a string quoted for
// a message, and a TOML basic string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::util {

// An optional leading '+' and then only the digits 0-9, within 64 bits; none otherwise.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);
// `text` without ASCII white space at either end.
std::string_view trim_space(std::string_view text);
// `text` between double quotes, with quotes, backslashes and control characters escaped
// ("\n", "\0", "\u{1b}"), the way messages show a found or given string.
std::string debug_quoted(std::string_view text);
// `text` as a TOML basic string: between double quotes, with quotes, backslashes and control
// characters escaped ("\n", "\u0001"). Other bytes are copied as they are; a writer that must
// not produce a file TOML readers refuse checks the text is UTF-8 first.
std::string toml_basic(std::string_view text);

}  // namespace vesk::util
