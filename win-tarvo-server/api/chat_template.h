// Renders a chat request's messages and tools into the prompt text with the loaded format's
// wrappers; tool calls, tool results and the tools header use fixed ChatML-style markers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "win-tarvo-server/api/chat_format.h"
#include "win-tarvo-server/foundation/json.h"

namespace quon {

std::string apply_chat_template(const json::Value& messages, const json::Value& tools,
                                std::string_view generation_prompt, std::string_view tool_choice,
                                std::string_view tool_name, const ChatFormat& format);
std::string render_basic_message(const json::Value& message, const ChatFormat& format);
std::string render_assistant_message(const json::Value& message, const ChatFormat& format);
// Renders the run of tool messages that starts at `pos` and moves `pos` past it.
std::string render_tool_group(const json::Value& messages, size_t& pos);
std::string tool_arguments(const json::Value& call);
// Empty when `arguments` is not a JSON object.
std::string render_tool_call_xml(std::string_view name, std::string_view arguments);

// The leading system turn that lists the tools; empty without tools or with tool choice "none".
std::string tools_header(const json::Value& messages, const json::Value& tools,
                         std::string_view tool_choice, std::string_view tool_name);
std::string tool_choice_directive(std::string_view tool_choice, std::string_view tool_name);

}  // namespace quon
