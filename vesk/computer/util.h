// Small helpers shared by computer use: the state hash, file-name cleaning, input fields, the
// clock, and the compact JSON form in which snapshots are hashed and results returned.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vesk::computer::util {

// SipHash-1-3 under an all-zero key over the UTF-8 bytes followed by one 0xFF byte, as 16
// lowercase hexadecimal digits.
std::string stable_hash(std::string_view text);

// ASCII letters and digits stay; every other character (a non-ASCII one counts once) becomes
// "-". The result has as many characters as the input.
std::string sanitize(std::string_view text);

// The string member `key` of an object, else "missing {key}".
std::expected<std::string_view, std::string> str_field(const nlohmann::json& input,
                                                       std::string_view key);

// Milliseconds since the Unix epoch; 0 while the clock reads earlier.
std::uint64_t now_ms();

// No whitespace, keys in ascending byte order, non-ASCII written as it is.
std::string compact(const nlohmann::json& value);

// The text in double quotation marks with quotation marks and backslashes escaped, and control
// characters too unless `controls` is false, as messages show a value the user or model gave.
std::string quoted(std::string_view text, bool controls = true);

// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view text);
bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace vesk::computer::util
