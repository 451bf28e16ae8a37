// The plan of a multi_edit call: its hunks, parsed from the request and applied in order.
#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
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
  // Reads the file, applies every hunk to a working copy and writes it only when all applied.
  ToolOutput apply_to(const std::filesystem::path& expanded, const std::string& shown) const;
};

}  // namespace vesk::tool::files
