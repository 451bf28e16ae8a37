// The sampling key setter: validates one key's value, saves sampling.toml and installs the
// record for the next request.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "vesk/sampling/config.h"

namespace vesk::sampling::keys {

// The words that reset a key: "default", "unset", "off".
bool is_reset_word(std::string_view value);

// Sets `key` to `value`, saves the file, then installs the saved record. On failure nothing is
// saved or installed.
std::expected<void, std::string> set_config_key(std::string_view key, std::string_view value);

// A number in lowest..=highest ("{key} must be a number, got {value}", "{key} must be in
// {lowest}..={highest}, got {number}"); NaN is never in range.
std::expected<float, std::string> parse_ranged(std::string_view value, float lowest, float highest,
                                               std::string_view key);

// Installs the record as the process-wide one.
void seed_flags(const SamplingConfig& config);

}  // namespace vesk::sampling::keys
