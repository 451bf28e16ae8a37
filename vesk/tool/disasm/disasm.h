// The disasm tool: otool's disassembly of a Mach-O executable, one function at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vesk/tool/tool.h"

namespace vesk::tool::disasm {

class DisasmTool final : public Tool {
 public:
  std::string_view name() const override { return "disasm"; }
  std::string_view description() const override;
  std::optional<std::string_view> search_hint() const override;
  nlohmann::json input_schema() const override;
  bool is_concurrency_safe() const override { return true; }
  ToolOutput call(nlohmann::json input, const std::filesystem::path& cwd,
                  std::stop_token stop) const override;
};

std::unique_ptr<Tool> factory();

}  // namespace vesk::tool::disasm

namespace vesk::tool::disasm_run {
// The line cap: "max_lines" as a non-negative integer, at most 4000; else 300.
std::size_t line_cap(const nlohmann::json& input);
// The program run as otool: `otool` from the search path, else Debian's llvm-otool-14.
std::vector<std::string> otool_candidates();
ToolOutput run(const nlohmann::json& input, const std::filesystem::path& cwd);
}  // namespace vesk::tool::disasm_run
