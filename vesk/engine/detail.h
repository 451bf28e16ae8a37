// The per-turn state shared by the turn, round-loop and stream-handling sources.
#pragma once

#include <algorithm>
#include <optional>
#include <string_view>

#include "vesk/engine/engine.h"

namespace vesk::engine {

struct Engine::Turn {
  session::Session& session;
  // The limit of the whole reply, over all its rounds; each request gets what is left of it.
  std::optional<std::uint32_t> max_tokens;
  bool json_mode = false;
  bool needs_tool = false;
  TurnProjection projection;
  streaming_ui::TurnDisplay display;
  streaming_ui::StreamingState streaming;
  std::optional<provider::ToolChoice> round0_choice;
  TurnState state;
  // The output tokens the provider reported for this turn's rounds so far.
  std::uint64_t output_tokens = 0;

  // What the next request may still generate; none when the turn has no limit.
  std::optional<std::uint32_t> request_limit() const {
    if (!max_tokens) return std::nullopt;
    return static_cast<std::uint32_t>(*max_tokens -
                                      std::min<std::uint64_t>(output_tokens, *max_tokens));
  }
  bool reply_limit_reached() const { return max_tokens && output_tokens >= *max_tokens; }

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
