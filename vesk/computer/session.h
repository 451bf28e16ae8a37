// The one computer-use session of the user, kept only in ~/.vesk/computer-session.toml and read
// and written whole by every operation that needs it (so shared by all agent processes).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vesk::record {
template <class T>
class Fields;
}

namespace vesk::computer::session {

struct ComputerSession {
  bool enabled = false;
  // "foreground_control" acts; anything else only observes.
  std::string mode;
  std::string target_app;
  std::optional<std::uint32_t> target_pid;
  std::optional<std::string> target_bundle_id;
  std::optional<std::string> last_snapshot_id;
  std::optional<std::string> last_state_hash;
  // "stopped_by_user" or "needs_get_app_state".
  std::optional<std::string> paused_reason;
  // In order of approval, no duplicates; "all" stands for every kind.
  std::vector<std::string> approved_actions;
  std::uint64_t updated_at_ms = 0;

  // An active session for `target_app`, stamped now; touches no file.
  static ComputerSession make(std::string target_app, std::string mode);
  static void describe(record::Fields<ComputerSession>& f);
  bool operator==(const ComputerSession&) const = default;
};

// ~/.vesk/computer-session.toml, or "home directory not found".
std::expected<std::filesystem::path, std::string> session_path();

std::expected<ComputerSession, std::string> read_session();
// Replaces the file atomically: a failed or concurrent write never leaves half a file.
std::expected<void, std::string> write_session(const ComputerSession& session);
// A new session for `app`, with its pid and bundle identifier when the desktop knows the app.
std::expected<ComputerSession, std::string> start_session(const std::string& app,
                                                          const std::string& mode);
// Marks the session stopped by the user and keeps the rest of it.
std::expected<ComputerSession, std::string> stop_session();

// The pretty TOML form the file holds.
std::expected<std::string, std::string> to_toml(const ComputerSession& session);
// Every field by name in declared order under "ComputerSession".
std::string debug_string(const ComputerSession& session);

}  // namespace vesk::computer::session
