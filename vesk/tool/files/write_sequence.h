// Where an editing tool's change lands, and the sequence every editing tool ends with: backup,
// atomic write, read-state update.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vesk::tool::files::detail {

// Where a change to `expanded` lands: every link on the way followed (util::resolve_links), so
// that a change through a link changes what it leads to and the link stays a link.
struct Landing {
  std::filesystem::path path;
  bool named_inside = false;  // `expanded` itself lies in the working directory
  bool inside = false;        // and where it lands does
};
std::expected<Landing, std::error_code> landing(const std::filesystem::path& expanded,
                                                const std::filesystem::path& cwd);

// The landing of a file tool's path, or the error text for the model: a path in the working
// directory that a link leads out of it is refused, naming where it leads ("'{}' leads to '{}',
// outside the working directory"). A path named outside it is the model's own choice.
std::expected<std::filesystem::path, std::string> change_target(
    const std::filesystem::path& expanded, std::string_view shown,
    const std::filesystem::path& cwd);

// Backs up and replaces `target` (the landing of `expanded`) and remembers both names as
// written. The backup note (" (backup: {})" or empty), or the error text for the model.
std::expected<std::string, std::string> write_sequence(const std::filesystem::path& expanded,
                                                       const std::filesystem::path& target,
                                                       std::string_view shown,
                                                       std::string_view content);

}  // namespace vesk::tool::files::detail
