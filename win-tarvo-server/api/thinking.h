// Text operations of the thinking switch: whether a request turns reasoning off, the generation
// prompt with an empty think block, and removal of reasoning and of the "/no_think" command.
#pragma once

#include <string>
#include <string_view>

#include "win-tarvo-server/foundation/json.h"

namespace quon {

bool wants_no_think(const json::Value& body, std::string_view last_user_text);
std::string no_think_generation_prompt(std::string_view generation_prompt);
// What follows the first "</think>", without the line feeds and carriage returns right after it.
std::string strip_thinking(std::string_view text);
// Removes a think block at the start of a reply; a block that never closes leaves nothing.
std::string strip_no_think_opener(std::string_view text);
// Removes leading white space and a leading "/no_think" command.
std::string strip_no_think_tag(std::string_view text);

}  // namespace quon
