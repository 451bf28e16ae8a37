// The observing operations of computer use: the application listing, the app-state snapshot
// that issues the id every action must quote, and the permission pre-check.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vesk::computer {

// The configured backend's listing, unchanged.
std::expected<nlohmann::json, std::string> list_apps_backend();

namespace app_state {
// The capture of `app` (default: the session's target) in `mode` (default: the configured
// capture mode) with "snapshot_id", "state_hash" and "note" set; a readable session is
// retargeted and records the new snapshot.
std::expected<nlohmann::json, std::string> get_app_state(std::optional<std::string> app,
                                                         std::optional<std::string> mode);

inline constexpr const char* kSnapshotNote =
    "Action tools require this snapshot_id and then force a fresh get_app_state.";
}  // namespace app_state

namespace tcc {
// Whether the desktop is there to be driven; nothing calls it in the program itself.
std::expected<void, std::string> tcc_preflight();
}  // namespace tcc

}  // namespace vesk::computer
