// Splits the raw text of a local model's answer into answer text, reasoning ("<think>" blocks)
// and tool calls ("<tool_call>" blocks) while it streams, plus the lenient JSON reading that
// tool calls written as plain text need.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/provider/event.h"
#include "vesk/provider/mlx_stream.h"

namespace vesk::provider::mlx_stream::think {

inline constexpr std::string_view kThinkOpen = "<think>";
inline constexpr std::string_view kThinkClose = "</think>";
inline constexpr std::string_view kToolOpen = "<tool_call>";
inline constexpr std::string_view kToolClose = "</tool_call>";

// Where each tag first occurs in a text.
struct TagPositions {
  std::optional<std::size_t> think_open, think_close, tool_open, tool_close;
  static TagPositions scan(std::string_view text);
  // The smallest position found, or none.
  std::optional<std::size_t> first() const;
};

// Some proper prefix of `tag` (at least its first byte, at most all but its last) ends `text`.
bool could_be_partial(std::string_view text, std::string_view tag);

class ThinkFilter {
 public:
  enum class State { Normal, InThink, InToolCall, PendingClose };

  std::vector<Event> process(std::string_view text);
  // The end of the stream: whatever is still held goes out in the current state's kind.
  std::vector<Event> flush();
  // The server reports reasoning on its own: a stray closing tag may lead the answer text.
  void saw_server_reasoning();

  State state() const { return state_; }

 private:
  bool normal(std::vector<Event>& out);
  bool in_think(std::vector<Event>& out);
  bool in_tool_call(std::vector<Event>& out);
  bool pending_close();

  std::string buffer_;
  State state_ = State::Normal;
  // Ids count on across blocks: the engine matches results to calls by id, so two calls of
  // one answer must never share one.
  std::size_t next_call_ = 0;
};

// The stream reader's seam: text deltas pass through the filter, a reasoning delta from the
// server arms the stray-closing-tag rule, and the end of the answer flushes the filter.
class ThinkEventFilter final : public EventFilter {
 public:
  void push(Event event, std::vector<EventItem>& out) override;
  void flush(std::vector<EventItem>& out) override;

 private:
  ThinkFilter filter_;
};

namespace filter {
using NamedArgs = std::pair<std::string, nlohmann::json>;
namespace parse_text_tool {
std::vector<NamedArgs> parse_all(std::string_view text);
std::optional<NamedArgs> parse_one(std::string_view text);
std::optional<NamedArgs> parse_object(std::string_view text);
}  // namespace parse_text_tool
namespace in_tool_call {
// One ToolCall per call found in the block, ids "text_call_{first}", "text_call_{first+1}", ...;
// returns how many it appended.
std::size_t emit_parsed(std::vector<Event>& events, std::string_view block, std::size_t first = 0);
}  // namespace in_tool_call
}  // namespace filter

}  // namespace vesk::provider::mlx_stream::think

namespace vesk::provider::mlx_stream::parse {

// Never fails: JSON as written, else an object found inside the text, else the text as a string.
nlohmann::json parse_tool_arguments(std::string_view text);
std::optional<nlohmann::json> parse_embedded_json_value(std::string_view text);
std::string escape_raw_newlines_in_json_strings(std::string_view text);
// The text itself, then (when it closes with "</arguments>" or "</parameters>") three repairs.
std::vector<std::string> repair_xml_json_closings(std::string_view text);
// The longest slice from the first '{' to some later '}' that reads as one JSON value.
std::optional<nlohmann::json> brace_walk_parse(std::string_view text);

}  // namespace vesk::provider::mlx_stream::parse
