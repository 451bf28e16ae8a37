// Whole-file writes for session and memory files, and the leftovers a killed writer may leave.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace vesk::session::files {

// Replaces `path` whole through a temporary file and a rename, so a crash or a full disk leaves
// the earlier file. The files hold the conversation: a new one is 0600, a replaced one keeps
// its mode. The directory must exist already.
std::expected<void, std::error_code> replace(const std::filesystem::path& path,
                                             std::string_view bytes);

// A temporary file of an interrupted replace: ".<name>.tmp.<pid>.<n>".
bool is_leftover_temp(const std::filesystem::path& path);

}  // namespace vesk::session::files
