// Capability families: whole groups of tools held back from the offer until the conversation
// asks for them, the family line that tells the model they exist, and the round-0 tool choice.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/engine/tool_budget.h"
#include "vesk/provider/request_settings.h"
#include "vesk/provider/wire.h"
#include "vesk/session/session.h"

namespace vesk::engine::tool_projection {

using Names = tool_budget::Names;

struct Family {
  std::string name;
  std::vector<std::string> tools;
  bool baseline = false;
  bool operator==(const Family&) const = default;
};

namespace table {
// Built once per process: the user's family files when they all read, else the built-in ones.
const std::vector<Family>& table();
std::optional<std::string> family_of(std::string_view tool_name);
std::vector<std::string> user_texts();
std::optional<std::vector<Family>> parse_all(const std::vector<std::string>& texts);
// Replaces the process's table (tests of other tables than the built-in one).
void install_for_testing(std::vector<Family> families);
}  // namespace table

namespace select {
std::vector<std::string> baseline_select();
}

enum class ProjectionMode { Off, On, Auto };
namespace mode {
ProjectionMode read();
}

namespace seed {
Names seed_widened(const Names& used);
}

namespace widen {
std::optional<std::string> detect(std::string_view text,
                                  const std::vector<session::ToolCallRecord>& calls,
                                  const std::vector<std::string>& offered);
}

struct Projection {
  std::vector<provider::ToolDef> tools;
  std::optional<std::string> family_line;
};

namespace project {
Projection c_project(std::vector<provider::ToolDef> tools, const Names& widened);
}
namespace fam_line {
std::string build(const Names& offered, const Names& kept);
}

Projection apply(std::string_view provider_id, std::vector<provider::ToolDef> tools,
                 const Names& used, const Names& widened);

namespace choice {
provider::ToolChoice compute(bool requires_tool, const std::vector<std::string>& offered);
}

}  // namespace vesk::engine::tool_projection
