// Changes to the model-roots file: adding a folder, replacing a folder's path, muting or
// enabling it, removing it. Each reads the file from disk, rewrites it whole and drops the
// cached copy; none rebuilds the model catalogue.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vesk::model_catalog::roots {

// Where the model-roots file lives: `.vesk/model-roots.toml` under the home directory.
std::filesystem::path file_path();

// The trimmed text with a leading "~/" expanded. Errors: "not a folder: {}" (the expanded
// path), "already a scan root" (the file's text holds the quoted path), a write error's text.
// Answers the stored path.
std::expected<std::string, std::string> add_root(std::string_view text);
// Errors: "not a folder: {}", "no such root", a write error's text.
std::expected<void, std::string> set_path(std::size_t index, std::string_view text);
// The root's new enabled flag; errors "no such root" or a write error's text.
std::expected<bool, std::string> toggle_enabled(std::size_t index);
// Later roots move up one place; errors "no such root" or a write error's text.
std::expected<void, std::string> remove(std::size_t index);

}  // namespace vesk::model_catalog::roots
