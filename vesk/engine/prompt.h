// The system prompt of a turn: identity, tools and their rules, facts, working directory,
// desktop folder and the project's rules file.
#pragma once

#include <string>
#include <vector>

#include "vesk/config/types.h"
#include "vesk/session/session.h"

namespace vesk::engine {

namespace multitask {
// VESK_MULTITASK is "1" or "true" in any letter case.
bool multitask_enabled();
}  // namespace multitask

namespace prompt {
std::string build_system_prompt(const session::Session& session, bool tools_on,
                                const config::IdentityConfig& identity,
                                const std::vector<std::string>& user_context,
                                const std::vector<std::string>& tool_names);
}  // namespace prompt

}  // namespace vesk::engine
