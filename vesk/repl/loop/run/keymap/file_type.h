// Which dropped files count as images: extension lists in ~/.vesk/file_types/*.toml, the base
// list in defaults.toml (written once with the built-in text), read afresh at every call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::repl::loop::run::keymap::file_type {

// The built-in defaults.toml, 361 bytes.
extern const std::string_view kDefaultsToml;

struct Cfg {
  std::vector<std::string> image_extensions;
};

// Absent when the text is not valid TOML or `image_extensions` is not an array of strings.
std::optional<Cfg> parse_cfg(std::string_view text);

// The extensions of the built-in text.
std::vector<std::string> parse_embedded();

bool is_image_file(const std::filesystem::path& p);

}  // namespace vesk::repl::loop::run::keymap::file_type
