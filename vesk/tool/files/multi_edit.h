// The plan of a multi_edit call: its hunks, parsed from the request and applied in order.
#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vesk/tool/tool.h"

namespace vesk::tool::files {

struct EditHunk {
  std::string old_str;  // never empty
  std::string new_str;
  bool replace_all = false;
};

struct EditPlan {
  std::vector<EditHunk> hunks;  // at least one

  static std::expected<EditPlan, std::string> from_json(const nlohmann::json& input);
  // Reads the file, applies every hunk to a working copy and writes it to `target` (the
  // landing of `expanded`) only when all applied.
  ToolOutput apply_to(const std::filesystem::path& expanded, const std::filesystem::path& target,
                      const std::string& shown) const;
};

// The file an edit call names, as the model wrote it: "path" (or "file_path"), else, with
// `nested_paths`, the first edit's own "path" (or "file_path"), else the active file; none when
// it names no file at all.
std::optional<std::string> edited_path(const nlohmann::json& input, bool nested_paths);

}  // namespace vesk::tool::files
