// Argument readers: how tools pick typed arguments out of the JSON object the model sent.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string_view>

#include "vesk/util/error.h"

namespace vesk::tool::helpers {

// The string under `key`; the tool error "missing field '{key}'" (tool text "input") when the
// key is absent or holds anything but a string.
Result<std::string_view> get_str(const nlohmann::json& args, std::string_view key);

// The first of `keys` that holds a string; otherwise the tool error that tells the model to put
// the first key at the top level.
Result<std::string_view> get_str_aliased(const nlohmann::json& args,
                                         std::span<const std::string_view> keys);
inline Result<std::string_view> get_str_aliased(const nlohmann::json& args,
                                                std::initializer_list<std::string_view> keys) {
  return get_str_aliased(args, std::span<const std::string_view>(keys.begin(), keys.size()));
}

// A non-negative integral JSON number; anything else (fractions, negatives, numerals in strings)
// is absent.
std::optional<std::uint64_t> get_u64(const nlohmann::json& args, std::string_view key);

// JSON true or false only.
std::optional<bool> get_bool(const nlohmann::json& args, std::string_view key);

}  // namespace vesk::tool::helpers
