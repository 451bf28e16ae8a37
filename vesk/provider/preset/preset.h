// Presets: named bundles of request controls from ~/.vesk/presets.toml, applied through the same
// setters the single-control commands use.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk::provider::preset {

// Control name to value text, in ascending byte order (the order of application).
using Preset = std::map<std::string, std::string>;

struct Applied {
  std::vector<std::string> applied;
  std::vector<std::string> problems;
};

// HOME/.vesk/presets.toml; none without HOME.
std::optional<std::filesystem::path> presets_path();
// The file's presets; empty when it is missing, unreadable or not a table of tables of strings.
std::map<std::string, Preset> load();
std::vector<std::string> names();
std::optional<Preset> resolve(const std::string& name);
// Applies each control in byte order; a refused control does not stop the others.
Applied apply(const Preset& preset);

}  // namespace vesk::provider::preset
