// Reading presets.toml and applying a preset's controls.
#include "vesk/provider/preset/preset.h"

#include <toml++/toml.h>

#include <cstdlib>

#include "vesk/provider/request_settings.h"
#include "vesk/reasoning/flags.h"
#include "vesk/sampling/keys.h"
#include "vesk/util/utf8.h"

namespace vesk::provider::preset {
namespace {

// These controls share one setter, which takes the name as a key. The comparison is exact, so
// "Temperature" is not among them and ends up as an unknown control.
bool is_sampling_control(const std::string& name) {
  return name == "temperature" || name == "top_p" || name == "top_k" ||
         name == "presence_penalty" || name == "repetition_penalty";
}

std::string rejected(const std::string& name, const std::string& value) {
  return name + "=" + value + " (rejected)";
}

}  // namespace

std::optional<std::filesystem::path> presets_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  return std::filesystem::path(home) / ".vesk" / "presets.toml";
}

// The file counts as a whole: one wrong entry returns an empty map and discards the presets
// already read, so a caller never sees part of a file.
std::map<std::string, Preset> load() {
  auto path = presets_path();
  if (!path) return {};
  const std::optional<std::string> text = util::read_utf8_file(*path);
  if (!text) return {};
  toml::table doc;
  try {
    doc = toml::parse(*text);
  } catch (const toml::parse_error&) {
    return {};
  }
  std::map<std::string, Preset> out;
  for (const auto& [name, value] : doc) {
    const toml::table* controls = value.as_table();
    // A top-level entry such as top = "x" is not a table and spoils the file.
    if (controls == nullptr) return {};
    Preset preset;
    for (const auto& [key, v] : *controls) {
      const auto* s = v.as_string();
      // Values must be quoted: temperature = 0.3 is a float and fails here, as does the nested
      // table that [calm.inner] creates.
      if (s == nullptr) return {};
      preset.emplace(std::string(key.str()), s->get());
    }
    out.emplace(std::string(name.str()), std::move(preset));
  }
  return out;
}

// Reads the file again on each call, so edits show up without a restart.
std::vector<std::string> names() {
  std::vector<std::string> out;
  for (const auto& [name, _] : load()) out.push_back(name);
  return out;
}

// The name must match exactly. The map is a local copy, so the preset can be moved out of it.
std::optional<Preset> resolve(const std::string& name) {
  auto all = load();
  auto it = all.find(name);
  if (it == all.end()) return std::nullopt;
  return std::move(it->second);
}

// Controls take effect one at a time in map order. Those already set stay set when a later one is
// refused, and the result tells which were which.
Applied apply(const Preset& preset) {
  Applied result;
  for (const auto& [name, value] : preset) {
    if (is_sampling_control(name)) {
      if (sampling::keys::set_config_key(name, value)) {
        result.applied.push_back(name);
      } else {
        result.problems.push_back(rejected(name, value));
      }
    } else if (name == "effort") {
      // The effort and display setters give no verdict that is used here, so both controls are
      // reported as applied whatever their value.
      reasoning::flags::set_effort(value);
      result.applied.push_back(name);
    } else if (name == "display") {
      reasoning::flags::set_display(value);
      result.applied.push_back(name);
    } else if (name == "tool_choice") {
      auto choice = tool_choice::parse(value);
      // The setter runs only after a successful parse, so a refused value leaves the earlier
      // choice in force.
      if (choice) {
        tool_choice::set(*choice);
        result.applied.push_back(name);
      } else {
        result.problems.push_back(rejected(name, value));
      }
    } else if (name == "output_format") {
      auto format = output_format::parse(value);
      if (format) {
        output_format::set(*format);
        result.applied.push_back(name);
      } else {
        result.problems.push_back(rejected(name, value));
      }
    } else {
      // Only the name is reported, because no setter has looked at the value.
      result.problems.push_back(name + " (unknown control)");
    }
  }
  return result;
}

}  // namespace vesk::provider::preset
