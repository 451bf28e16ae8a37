// Changes to the model-roots file behind the folder modal and the model picker. None rebuilds
// the catalogue or touches the cached copy: the callers reload.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace vesk::model_catalog::roots {

// Appends a root block for the trimmed, expanded folder to the file's text, keeping the rest
// (comments included). Answers the new root's label. Errors: "not a folder: {}", "already a
// scan root" (the quoted path stands anywhere in the text), the reader's error when the file
// exists but cannot be read, a write error.
std::expected<std::string, std::string> add_root(std::string_view text);
// These start from the cached copy and rewrite the whole file. Errors: "no such root",
// "not a folder: {}" (set_path, checked first), a write error.
std::expected<void, std::string> set_path(std::size_t index, std::string_view text);
std::expected<bool, std::string> toggle_enabled(std::size_t index);
std::expected<void, std::string> remove(std::size_t index);

}  // namespace vesk::model_catalog::roots
