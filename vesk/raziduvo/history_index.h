// The version number a name in a slot's `history` or `weights` stands for.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk::raziduvo::history_index::parse_history_index {
// An unsigned decimal (one leading "+" allowed), optionally after a "v": "v7", "7", "+7" and
// "v+7" are 7; anything else, overflow included, is none.
std::optional<std::uint64_t> parse_history_index(std::string_view name);
}  // namespace vesk::raziduvo::history_index::parse_history_index
