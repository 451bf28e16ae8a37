// Changing one setting of a configuration copy by its dotted key, with the value checks.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vesk/config/types.h"

namespace vesk::repl::commands::settings::apply {

// Stores `value` under `key` in `config`; the error is the message the user sees.
std::expected<void, std::string> apply_setting(config::AppConfig& config, std::string_view key,
                                               std::string_view value);
// The keys apply_setting does not know itself: the sections after `security`, and toggles.
std::expected<void, std::string> apply_rest(config::AppConfig& config, std::string_view key,
                                            std::string_view value);

std::expected<bool, std::string> parse_bool(std::string_view value, std::string_view key);
// "auto" or "manual" in lower case.
std::expected<std::string, std::string> parse_mode(std::string_view value, std::string_view key);
// An optional "+" and decimal digits within T's range.
template <class T>
std::expected<T, std::string> parse(std::string_view value, std::string_view key);

extern template std::expected<std::uint16_t, std::string> parse(std::string_view, std::string_view);
extern template std::expected<std::uint32_t, std::string> parse(std::string_view, std::string_view);
extern template std::expected<std::uint64_t, std::string> parse(std::string_view, std::string_view);

}  // namespace vesk::repl::commands::settings::apply
