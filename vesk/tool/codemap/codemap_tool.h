// The codemap tool: the project's cached file-tree digest as a listing or a summary.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "vesk/codemap/codemap.h"
#include "vesk/tool/tool.h"

namespace vesk::tool::codemap {
std::unique_ptr<Tool> factory();
// Two blanks per level; "dir  {name}/  ({n} items)" or "file {size:>8}  {name}".
vesk::codemap::Res<std::string> format_tree_lines(const std::filesystem::path& root);
// The summary JSON, rebuilding first when asked or when the cache is stale or unreadable.
ToolOutput query(const std::filesystem::path& root, bool refresh);
}  // namespace vesk::tool::codemap
