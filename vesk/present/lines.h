// Small text helpers shared by the presentation operations.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::present {

// Cut at each "\n", a "\r" just before it dropped; a final "\n" gives no empty last line.
std::vector<std::string_view> split_lines(std::string_view text);

// The value as compact JSON (no spaces or line breaks added); empty when it cannot be written
// (a string that is not valid UTF-8).
std::string compact_json(const nlohmann::json& value);

}  // namespace vesk::present
