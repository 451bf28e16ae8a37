// Tool calls read back from the model's reply text: tagged blocks in the XML function form or
// as JSON objects (with repairs of common defects), block removal and tool-choice filtering.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win-tarvo-server/foundation/json.h"

namespace quon {

struct ToolCall {
  std::string id;         // "call_<index>"
  std::string name;       // as the model wrote it
  std::string arguments;  // JSON text; "{}" when none were given

  bool operator==(const ToolCall&) const = default;
};

struct ToolChoiceResult {
  std::vector<ToolCall> calls;
};

inline constexpr std::string_view kOpen = "<tool_call>";
inline constexpr std::string_view kClose = "</tool_call>";

// What extraction knows of the request. Without it (the sampler's gate) every call counts and
// XML parameter values stay strings.
struct ToolCallContext {
  // The request's "tools"; XML parameter values are converted to the types their schema
  // declares. Null when the request declared none.
  const json::Value* tools = nullptr;
  // A call found only by searching the whole untagged text must name a declared tool: prose
  // that happens to quote a JSON object with a "name" is content, not a call.
  bool declared_only_fallback = false;

  // The context of a reply: the fallback is restricted unless the tool choice forces a call
  // ("required" or a named function). `tools` must outlive the context.
  static ToolCallContext for_request(const json::Value& tools, std::string_view tool_choice,
                                     std::string_view tool_name);
};

std::vector<ToolCall> extract_tool_calls(std::string_view text);
std::vector<ToolCall> extract_tool_calls(std::string_view text, const ToolCallContext& ctx);
std::vector<ToolCall> scan_tool_call_tags(std::string_view text, const ToolCallContext& ctx = {});
std::optional<ToolCall> parse_one_tool_call(std::string_view text, uint64_t index,
                                            const ToolCallContext& ctx = {});
std::string strip_tool_call_blocks(std::string text);
ToolChoiceResult enforce_tool_choice(std::vector<ToolCall> calls, std::string_view tool_choice,
                                     std::string_view tool_name);

// XML function form: "<function=NAME>" then "<parameter=KEY>VALUE</parameter>" tags.
std::optional<ToolCall> parse_xml_tool_call(std::string_view text, uint64_t index,
                                            const json::Value* tools = nullptr);
namespace toolxml {
struct Param {
  std::string key;
  std::string value;
  uint64_t next = 0;  // where the search for the following parameter resumes
};
std::optional<Param> next_param(std::string_view text, uint64_t pos);
}  // namespace toolxml

// JSON form: an object with "name" and "arguments" (or "parameters").
std::optional<ToolCall> parse_one_json_tool(std::string_view text, uint64_t index);
std::optional<json::Value> parse_embedded_json_value(std::string_view text);
std::vector<std::string> repair_xml_json_closings(std::string_view text);
std::string repair_bare_tool_name(std::string text);
std::optional<json::Value> brace_walk_parse(std::string_view text);

}  // namespace quon
