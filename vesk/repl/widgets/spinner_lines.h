// The two animated one-row widgets: the think line while the model works and the status row
// of one running sub-agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "vesk/tui/buffer.h"
#include "vesk/tui/rect.h"

namespace vesk::repl::widgets {

using Instant = std::chrono::steady_clock::time_point;

// "{}s" below a minute, then "{}m {}s", or "{}m" on a whole minute.
std::string elapsed_text(std::uint64_t secs);
// Whole seconds from `start` to `now`, 0 when `now` is earlier.
std::uint64_t whole_seconds(Instant start, Instant now);

struct ThinkLineWidget {
  std::uint64_t tick = 0;
  std::uint64_t thought_tokens = 0;
  Instant started_at;
  std::optional<Instant> now;  // the current instant when unset

  void render(tui::Rect area, tui::Buffer& buf) const;
};

struct AgentStatusLineWidget {
  std::string name;
  std::string activity;
  Instant started_at;
  std::uint64_t tick = 0;
  std::optional<Instant> now;

  void render(tui::Rect area, tui::Buffer& buf) const;
};

}  // namespace vesk::repl::widgets
