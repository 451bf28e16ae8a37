// The offer filter over an engine's registered tools, the used tool names of a conversation
// and the once-per-process note about tools left out of the offer.
#pragma once

#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "vesk/provider/wire.h"
#include "vesk/tool/tool.h"

namespace vesk::engine::advertised {
namespace filter {
std::vector<provider::ToolDef> offered_defs(std::span<const std::unique_ptr<tool::Tool>> tools,
                                            bool image_direct);
}
namespace used_tools {
std::set<std::string, std::less<>> used_tool_names(const std::vector<provider::ApiMessage>& msgs);
}
namespace trim_log {
void log_dropped(const std::vector<std::string>& before, const std::vector<std::string>& after);
}
}  // namespace vesk::engine::advertised
