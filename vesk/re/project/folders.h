// The projects root, the folders of one project, its diary and its numbered revisions. Nothing
// here removes, renames or overwrites: folders are created where missing, the diary's main
// file only when absent.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "vesk/re/project/templates.h"

namespace vesk::re::project {

// The operating system's text for `ec`, as the program's I/O errors show it.
std::string os_text(std::error_code ec);

namespace root {

// "~/rest" becomes <home>/rest; every other text, and any text when the home directory is
// unknown, is used as written.
std::filesystem::path expand_tilde(std::string_view text);

// A root candidate as a path. One that begins with "$DRIVE/AppData/Data" lies in the
// application data folder ($XDG_DATA_HOME, else ~/.local/share); none when that folder is
// unknown. Others go through expand_tilde.
std::optional<std::filesystem::path> expand_candidate(std::string_view text);

// The first candidate that is a folder; none.
std::optional<std::filesystem::path> discover(const std::vector<std::string>& candidates);

// The first candidate that is a folder, else the first candidate that names an absolute path,
// created with its parents (with no candidates, ~/.claude/projects-reversing). Nothing is ever
// created relative to the working directory. The error is the text of the failure.
std::expected<std::filesystem::path, std::string> ensure(
    const std::vector<std::string>& candidates);

}  // namespace root

namespace tree {

// (architecture level, format level) of a project folder.
std::pair<std::filesystem::path, std::filesystem::path> roots(const std::filesystem::path& project,
                                                              bool has_format);

// Both levels, the stages at the format level, then the area folders.
std::expected<void, std::error_code> scaffold(const std::filesystem::path& arch_level,
                                              const std::filesystem::path& format_level,
                                              const std::vector<std::string>& order,
                                              const templates::Areas& areas);

}  // namespace tree

namespace diary_scaffold {
// Creates the folder and, when nothing named MAIN.md is in it, writes the agreed-facts page.
std::expected<void, std::error_code> ensure_main(const std::filesystem::path& diary,
                                                 std::string_view title);
}  // namespace diary_scaffold

namespace revision {

// The largest folder name in `stage` that reads as an unsigned 32-bit decimal; 0 when none.
std::uint32_t highest_revision(const std::filesystem::path& stage);

// Creates the stage when missing and a new revision folder one above the highest. The folder
// is taken with an exclusive create: when another save took the number first, the next one is
// tried.
std::expected<std::filesystem::path, std::error_code> next_revision(
    const std::filesystem::path& stage);

}  // namespace revision

}  // namespace vesk::re::project
