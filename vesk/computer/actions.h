// The guarded pipeline every computer-use action runs through: hard blocks, the desktop gate,
// the fresh-snapshot rule, the allow and deny lists, the approval tier, then a dry run or the
// backend's action with verification, and finally the snapshot is consumed.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "vesk/computer/session.h"

namespace vesk::computer {

namespace actions {
// `action` is the tool name without "computer."; every refusal is the error text.
std::expected<nlohmann::json, std::string> run_action(const std::string& action,
                                                      const nlohmann::json& input);
}  // namespace actions

namespace policy {
// The session, when it is active, in foreground control, for the input's app and the very
// snapshot id it last issued.
std::expected<session::ComputerSession, std::string> require_fresh_action(
    const nlohmann::json& input);
// Clears the snapshot id, marks the session as waiting for a capture and writes it.
std::expected<void, std::string> invalidate_snapshot(session::ComputerSession& session);
}  // namespace policy

}  // namespace vesk::computer
