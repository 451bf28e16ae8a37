// The sequence every editing tool ends with: backup, atomic write, read-state update.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vesk::tool::files::detail {

// The backup note (" (backup: {})" or empty), or the error text for the model.
std::expected<std::string, std::string> write_sequence(const std::filesystem::path& expanded,
                                                       std::string_view shown,
                                                       std::string_view content);

}  // namespace vesk::tool::files::detail
