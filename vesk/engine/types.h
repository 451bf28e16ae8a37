// Per-turn and per-round records of the engine: what the model is offered, the guards'
// counters, and what one streamed round produced.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vesk/provider/wire.h"
#include "vesk/session/session.h"

namespace vesk::engine {

// What the model is offered during one turn.
struct TurnProjection {
  std::vector<provider::ToolDef> tools;
  std::vector<std::string> names;
  std::string system;
  std::set<std::string, std::less<>> widened;  // capability families attached in this turn
  std::size_t seeded = 0;
  bool tools_on = false;
  bool image_direct = false;
  bool projecting = false;
};

// The tools of one round after the offer filter, the projection and the budget.
struct AdvertisedTools {
  std::vector<provider::ToolDef> tools;
  std::vector<std::string> names;
  std::optional<std::string> family_line;
};

// What the turn assembly gives the projection.
struct AssembledTurn {
  std::vector<provider::ToolDef> tools;
  std::vector<std::string> names;
  std::string system;
};

// Counters of the round loop and its guards; all zero when a turn starts.
struct TurnState {
  std::string last_result_key;
  bool has_result_key = false;
  std::uint64_t same_result_repeats = 0;
  std::uint64_t same_result_nudges = 0;
  std::uint64_t empty_rounds = 0;
  std::uint64_t failed_tool_rounds = 0;
  bool tool_used = false;
};

// What one model round produced.
struct StreamAccumulator {
  std::string text;  // exactly as streamed, internal markers included
  std::vector<session::ToolCallRecord> tool_calls;
  std::string stop_reason = "end_turn";
  // Signed reasoning the Messages API wants back at the head of the committed message.
  std::vector<provider::ContentBlock::Thinking> thinking;

  void push_text(std::string_view t) { text += t; }
  void push_tool_call(session::ToolCallRecord c) { tool_calls.push_back(std::move(c)); }
  void finish(std::string reason) { stop_reason = std::move(reason); }
};

struct RoundOutput {
  std::string text;
  std::vector<session::ToolCallRecord> tool_calls;
  std::vector<provider::ContentBlock::Thinking> thinking;
};

}  // namespace vesk::engine
