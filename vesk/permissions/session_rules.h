// Which permission rules a session starts with: the user's file, a project's file (whose
// allow rules and looser mode count only once the user trusted it), the configured mode and
// the command line's, and how a file that exists but does not read is treated.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vesk/permissions/permissions.h"

namespace vesk::permissions {

struct SessionRulesRequest {
  std::filesystem::path project_dir;
  // The user's home; none: only the project's file can be read, and nothing is trusted.
  std::optional<std::filesystem::path> home;
  std::string configured_mode;
  std::optional<std::string> cli_mode;
  // Puts "Trust the permission rules in {file}? [y/N]" to the user; true for yes. Empty when
  // nobody can be asked (a one-shot run, no console).
  std::function<bool(const std::string& question)> ask;
};

struct SessionRules {
  PermissionRules rules;
  // The file an "always" answer adds its rule to (the user's own unless a trusted project file
  // is in effect).
  std::filesystem::path save_to;
  // The mode the session has without the command line's: what a rules file that an "always"
  // answer creates may hold, so that a mode chosen for one run is never kept for later ones.
  PermissionMode file_mode = PermissionMode::AcceptEdits;
  // Lines for standard error, one per file concerned.
  std::vector<std::string> warnings;
};

SessionRules load_session_rules(const SessionRulesRequest& request);

// The stricter of two modes; ask when neither is stricter than the other (accept-edits asks
// about every shell call, auto about writes outside the tree).
PermissionMode stricter(PermissionMode a, PermissionMode b);

// The user's recorded answers about project rules files, kept in `store` and keyed by the
// project's canonical path and the SHA-256 of the file's bytes.
std::optional<bool> recorded_trust(const std::filesystem::path& store,
                                   const std::filesystem::path& project_dir,
                                   std::string_view file_text);
Result<void> record_trust(const std::filesystem::path& store,
                          const std::filesystem::path& project_dir, std::string_view file_text,
                          bool trusted);

}  // namespace vesk::permissions
