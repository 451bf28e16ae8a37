// Small helpers for program text: an unsigned decimal, line splitting, white-space trimming, a
// string quoted for a message, a TOML basic string, and the escaping these and the YAML writer
// share.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::util {

// An optional leading '+' and then only the digits 0-9, within 64 bits; none otherwise.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);
// The lines of `text` without their terminators ("\n" or "\r\n"); a final terminator opens no
// empty line.
std::vector<std::string_view> split_lines(std::string_view text);
// `text` without ASCII white space at either end.
std::string_view trim_space(std::string_view text);
// A control character that an escaping writer spells as a backslash and a letter ('\n' as "n").
struct NamedEscape {
  char byte;
  char letter;
};
// Appends `text` with double quotes and backslashes escaped by a backslash, the control
// characters of `named` as a backslash and their letter, and every other control character (DEL
// included) as `other` writes it; all other bytes are copied. Message, TOML and YAML quoting
// differ only in these two.
void append_escaped(std::string& out, std::string_view text, std::span<const NamedEscape> named,
                    void (*other)(std::string& out, unsigned char c));
// `text` between double quotes, with quotes, backslashes and control characters escaped
// ("\n", "\0", "\u{1b}"), the way messages show a found or given string.
std::string debug_quoted(std::string_view text);
// `text` as a TOML basic string: between double quotes, with quotes, backslashes and control
// characters escaped ("\n", "\u0001"). Other bytes are copied as they are; a writer that must
// not produce a file TOML readers refuse checks the text is UTF-8 first.
std::string toml_basic(std::string_view text);

}  // namespace vesk::util
