// Where the configuration files live, which of them exists, the conversion of a legacy JSON
// configuration into TOML, and the project root found by walking up from a directory.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "vesk/util/error.h"

namespace vesk::config {

namespace fs = std::filesystem;

std::optional<fs::path> home_dir();
// ~/.vesk/config.toml, without looking at the disk.
std::optional<fs::path> global_config_path();
fs::path local_config_path(const fs::path& root);

// The first of config.toml, .yaml, .yml, .json in ~/.vesk (or <base>/.vesk) that exists, after
// converting a legacy config.json when no config.toml is there yet.
std::optional<fs::path> existing_global_config_path();
std::optional<fs::path> existing_local_config_path(const fs::path& base);

// The first candidate that exists (links followed; a dangling link does not count).
std::optional<fs::path> first_existing(std::span<const fs::path> candidates);

// Writes `toml_path` from the JSON object in `json_path` when the TOML file does not exist yet;
// true when it was written. The JSON file is left as it is.
bool migrate_config_json(const fs::path& json_path, const fs::path& toml_path);

// The nearest directory at or above `start` that holds a `.git` directory or a project marker,
// never examining the home directory (or above) unless the walk starts there; the canonical
// start when none is found.
fs::path find_project_root(const fs::path& start);

// The whole file as UTF-8 text; an I/O error (with the system's text) otherwise.
Result<std::string> read_utf8_file(const fs::path& path);

namespace detail {

// A JSON text as a TOML document in the writer's pretty form, or none when it has a null, an
// integer beyond the signed 64-bit range, or a top level that is not an object.
std::optional<std::string> json_to_toml(const std::string& json_text);

}  // namespace detail
}  // namespace vesk::config
