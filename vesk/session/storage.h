// Where session files live, saving and loading them, listings, title search and the lifecycle
// operations (tag, rename, fork, delete to the trash, archive).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "vesk/session/session.h"
#include "vesk/util/error.h"

namespace vesk::session {

// A failed save: the system's error, or a writer refusal ("invalid data") with its message.
struct SaveError {
  std::error_code code;
  std::string message;
  bool invalid_data = false;
  std::string text() const { return invalid_data ? message : code.message(); }
  Error to_error() const { return invalid_data ? Error::io_message(message) : Error::io(code); }
};
using SaveResult = std::expected<void, SaveError>;

struct SessionListing {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> tag;
  std::string workdir;
  std::optional<std::string> forked_from;
  std::optional<std::filesystem::file_time_type> modified;
  bool archived = false;
};

struct SessionFilter {
  std::optional<std::string> query;
  std::optional<std::string> tag;
  bool include_archived = false;
};

// ~/.vesk/sessions and its "archived" folder; none without a home directory.
std::optional<std::filesystem::path> sessions_dir();
std::optional<std::filesystem::path> archived_dir();
// The first of <id>.toml, <id>.yaml, <id>.json that exists in `dir`, else the .toml path.
std::filesystem::path session_path(const std::filesystem::path& dir, std::string_view id);
// The session's file in the sessions directory, else in the archived folder.
std::optional<std::filesystem::path> resolve_session_path(std::string_view id);

// Writes <id>.toml in `dir` (created with its parents); the text is built whole before the
// file is touched and replaces it atomically.
SaveResult save_to_dir(const Session& s, const std::filesystem::path& dir);
// Nothing for any failure.
std::optional<Session> load_from_file(const std::filesystem::path& path);
std::optional<SessionListing> read_listing(const std::filesystem::path& path);

// (id, path) of every .toml, .yaml or .json entry, ids in descending byte order.
std::vector<std::pair<std::string, std::filesystem::path>> list_sessions(
    const std::filesystem::path& dir);
std::vector<SessionListing> list_sessions_filtered(const SessionFilter& filter);
std::optional<std::filesystem::path> resolve_by_title(std::string_view text);

Result<void> tag_session(std::string_view id, std::optional<std::string> tag);
Result<void> rename_session(std::string_view id, std::string title);
Result<Session> fork_session(std::string_view id);
Result<void> delete_session(std::string_view id);
Result<void> archive_session(std::string_view id);

}  // namespace vesk::session
