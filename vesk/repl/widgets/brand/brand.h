// Values of the brand record: product name, logo word, per-user directory, bundle id, theme.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::repl::widgets::brand {

// The value of `key` in the compiled-in record; empty when no line has it.
std::string val(std::string_view key);
// The same over any record text. The first line that, after leading blanks, starts with `key`
// is used (a plain prefix test, so "name" also matches a line "names = ..."); its value is what
// lies between the first "=" and the next one (or the line's end), cut at "#", trimmed of blanks
// and then of double quotes. A line without "=" gives the empty text.
std::string val_in(std::string_view record, std::string_view key);

std::string name();
// The record's theme, "red" when it names none.
std::string theme();
std::string theme_in(std::string_view record);
// (0, 100, 210) for the theme "blue", (200, 0, 0) otherwise.
std::array<std::uint8_t, 3> accent_rgb();

}  // namespace vesk::repl::widgets::brand
