// Reading the permission rules files and adding rules to one without disturbing the rest of it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/permissions/permissions.h"
#include "vesk/util/error.h"

namespace vesk::permissions {

// The record a rules file holds, or none when anything is wrong with it: it cannot be read, is
// not a regular file, is not TOML, a key has the wrong type or the mode is not one of "ask",
// "accept-edits", "auto", "bypass". Keys other than "mode", "allow" and "deny" are ignored.
std::optional<PermissionRules> read_toml(const std::filesystem::path& path);
std::optional<PermissionRules> parse_rules_toml(std::string_view text);

// `text` (a rules file that parse_rules_toml accepts) with `rules` appended to its allow list,
// every other byte kept; none when the edit cannot be made so that the file still reads as the
// same record plus these rules.
std::optional<std::string> with_allow_rules(std::string_view text,
                                            const std::vector<std::string>& rules);

// Adds to the rules file `file` the rules its allow list does not hold yet (see
// PermissionRules::save_global_additions). Returns the file written, or no path when nothing
// needed writing.
Result<std::optional<std::filesystem::path>> add_allow_rules_to_file(
    const std::filesystem::path& file, const std::vector<std::string>& rules,
    PermissionMode mode_if_new);

// Writes the record in the written form (see PermissionRules::to_toml) through a temporary file
// in the same directory renamed over `path`, creating the directory first.
Result<void> write_toml(const std::filesystem::path& path, const PermissionRules& rules);

// The legacy JSON record: the same three keys, defaults and mode texts.
std::optional<PermissionRules> parse_rules_json(std::string_view text);
// When `toml_path` does not exist, converts "permissions.json" beside it (left in place) into
// it. Never fails.
void migrate_json_sibling(const std::filesystem::path& toml_path);

// What one rules file holds, telling a missing file from one that exists but does not read.
struct RulesFileRead {
  enum class State { Missing, Read, Broken };
  State state = State::Missing;
  PermissionRules rules;  // when Read
  std::string text;       // when Read: the file's bytes
  std::string problem;    // when Broken
  // Keys other than "mode", "allow" and "deny", which the reader passes over (a misspelt "deny"
  // drops its rules): "`denny` at line 2 column 1", in file order.
  std::vector<std::string> unknown_keys;
};
// Migrates a legacy sibling first, as loading does.
RulesFileRead read_rules_state(const std::filesystem::path& path);

}  // namespace vesk::permissions
