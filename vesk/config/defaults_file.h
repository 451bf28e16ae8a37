// The base configuration of a run: the whole-configuration defaults file in ~/.vesk (written
// from the built-in configuration on first run), with `user_context` and the local model taken
// from the per-user YAML file beside it (also generated on first run).
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/config/types.h"

namespace vesk::config {

// The comment header of a generated defaults.toml (426 bytes).
extern const std::string_view kDefaultsHeader;

// None when the home directory is unknown. Never fails: unreadable or unparsable files are
// skipped, and files that cannot be written are not written.
std::optional<AppConfig> load_file_defaults();

// Takes `user_context` (the string items of a list) and `mlx.model` (a non-empty string) from
// the parsed per-user file; anything else in it is ignored.
void apply_user_overlay(AppConfig& config, std::string_view user_yaml);

// $USER, else $LOGNAME, else "user"; taken as it stands.
std::string user_name();

// The text of a new per-user file, with the discovered volumes and default local model.
std::string generate_user_yaml(std::string_view user, const std::filesystem::path& home);

// Converts <dir>/defaults.json into <dir>/defaults.toml when the latter does not exist.
void migrate_json_defaults(const std::filesystem::path& dir);

namespace detail {

// generate_user_yaml with its two machine inputs given.
std::string generate_user_yaml(std::string_view user, const std::filesystem::path& home,
                               std::span<const std::filesystem::path> volumes,
                               const std::optional<std::string>& model_id);

// The immediate subdirectories of each root, in the order the file system lists them.
std::vector<std::filesystem::path> list_volumes(std::span<const std::filesystem::path> roots);

// The roots that the per-user file lists volumes from (/Volumes, /mnt, /media); tests replace
// them so that the generated text does not depend on the machine.
std::vector<std::filesystem::path>& volume_roots();

}  // namespace detail
}  // namespace vesk::config
