// The ask_user tool: one question to the user in the middle of a turn, the typed answer as its
// result. The full-screen session answers through its event channel; otherwise the terminal's
// standard input does.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "vesk/tool/tool.h"

namespace vesk::tool::ask_user {

std::unique_ptr<Tool> factory();

namespace tool {
// (text, is_error).
std::pair<std::string, bool> call_body(const nlohmann::json& input);
}  // namespace tool

namespace prompt {
// The answer as the interface sent it.
std::expected<std::string, std::string> ask_tui(std::string_view question);
// The question on standard output without a line end, then one line of standard input, trimmed.
std::expected<std::string, std::string> ask_terminal(std::string_view question);
}  // namespace prompt

}  // namespace vesk::tool::ask_user
