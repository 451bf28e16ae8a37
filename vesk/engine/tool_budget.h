// The tool budget: exclusion, schema depth shaping and a token ceiling for the tool block
// offered to small local models.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/provider/wire.h"

namespace vesk::engine::tool_budget {

using Names = std::set<std::string, std::less<>>;

struct ToolBudgetConfig {
  std::uint64_t max_tool_tokens = 0;
  std::vector<std::string> priority;
  std::vector<std::string> local_providers;
  std::vector<std::string> core;
  std::vector<std::string> exclude;
  bool operator==(const ToolBudgetConfig&) const = default;
};

namespace store {
// VESK_TOOL_BUDGET_CONFIG, else ~/.vesk/tools.toml.
std::optional<std::filesystem::path> config_path();
// The `tools` table of a settings document; nothing when any part of it is unusable.
std::optional<ToolBudgetConfig> parse(std::string_view toml_text);
// The user's file when it reads whole, else the built-in settings.
ToolBudgetConfig load_config();
}  // namespace store

namespace estimate {
std::uint64_t tool_tokens(const provider::ToolDef& tool);
std::uint64_t block_tokens(const std::vector<provider::ToolDef>& tools);
}  // namespace estimate

std::vector<provider::ToolDef> apply_exclude(std::vector<provider::ToolDef> tools,
                                             const ToolBudgetConfig& cfg);
namespace depth {
std::vector<provider::ToolDef> shape(std::vector<provider::ToolDef> tools,
                                     const ToolBudgetConfig& cfg, const Names& used);
std::string brief(const std::string& description);
}  // namespace depth
namespace trim {
std::optional<std::size_t> rank(std::string_view name, const std::vector<std::string>& priority);
std::vector<provider::ToolDef> trim(std::vector<provider::ToolDef> tools,
                                    const ToolBudgetConfig& cfg);
}  // namespace trim

std::vector<provider::ToolDef> gated(const ToolBudgetConfig& cfg, std::string_view provider_id,
                                     std::vector<provider::ToolDef> tools, const Names& used);
std::vector<provider::ToolDef> apply(std::string_view provider_id,
                                     std::vector<provider::ToolDef> tools, const Names& used);
bool is_local_provider(std::string_view provider_id);

}  // namespace vesk::engine::tool_budget
