// The apply_patch tool: a unified diff applied to one or more files, all changes computed
// before anything is written, every file inside the working directory.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/tool/apply_patch/types.h"
#include "vesk/tool/tool.h"

namespace vesk::tool::apply_patch {

std::unique_ptr<Tool> factory();

// Parse, plan, back up, stage, commit and report.
ToolOutput apply_unified_patch(std::string_view patch, const std::filesystem::path& cwd);

// The name a section goes by: the "---" path of a deletion (else its "+++" path), the "+++"
// path of anything else (else its "---" path), "file" without either; one "a/" or "b/" removed.
std::string section_name(const FilePatch& patch);
std::filesystem::path resolve_patch_path(const FilePatch& patch, const std::filesystem::path& cwd);

// Where the section's new content is written: its target with every link on the way followed,
// so that a link stays a link and what it leads to changes. A deletion's is the name itself.
std::filesystem::path write_location(const FilePatch& patch, const std::filesystem::path& cwd);

// Why the target may not be touched: with every link on the way followed it does not lie in
// the working directory ("patch path '{name}' is outside the working directory", or "patch path
// '{name}' leads to '{}', outside the working directory" where a link inside leads out).
std::optional<std::string> confinement_error(std::string_view name,
                                             const std::filesystem::path& target,
                                             const std::filesystem::path& cwd);

// What a later section sees of a file an earlier section of the same patch changed: its new
// content, or nothing when that section deleted it.
using EarlierResult = std::optional<std::string>;

// The plan of one section against the file on disk, or against `earlier` when given.
std::expected<PatchResult, std::string> plan_file_patch(
    const FilePatch& patch, const std::filesystem::path& cwd,
    const std::optional<EarlierResult>& earlier = std::nullopt);

struct PlannedEntry {
  std::filesystem::path target;
  std::string name;
  PatchResult result;
  std::optional<std::filesystem::path> source;  // of a rename or a copy
};

// One backup per existing target and per rename or copy source (a file named twice is copied
// once), targets first, in entry order.
std::expected<std::vector<std::pair<std::filesystem::path, std::optional<std::filesystem::path>>>,
              std::string>
backup_all(const std::vector<PlannedEntry>& entries);

}  // namespace vesk::tool::apply_patch
