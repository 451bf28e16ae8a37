// The per-turn state shared by the turn, round-loop and stream-handling sources.
#pragma once

#include <optional>
#include <string_view>

#include "vesk/engine/engine.h"

namespace vesk::engine {

struct Engine::Turn {
  session::Session& session;
  std::optional<std::uint32_t> max_tokens;
  bool json_mode = false;
  bool needs_tool = false;
  TurnProjection projection;
  streaming_ui::TurnDisplay display;
  streaming_ui::StreamingState streaming;
  std::optional<provider::ToolChoice> round0_choice;
  TurnState state;
  // Whether an event of the current request's answer has arrived: an error before that is the
  // request's failure, one after it the answer's.
  bool answer_began = false;
};

namespace detail {

// Standard output of the JSON mode and the line-mode display; failures are ignored.
void write_stdout(std::string_view s);
// One compact JSON line with sorted keys.
void write_json_line(const nlohmann::json& j);
std::string compact(const nlohmann::json& j);
// The first line of a text (a carriage return before its line feed removed), cut to 60
// characters.
std::string preview(std::string_view content);

}  // namespace detail
}  // namespace vesk::engine
