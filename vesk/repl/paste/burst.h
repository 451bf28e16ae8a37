// Tells a fast stream of key events (a paste the terminal did not mark as one) from typing,
// collects it and hands it over in one piece. Time is passed in by the caller, so the detector
// runs on any monotonic clock (a test's own included).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vesk::repl::paste {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// Characters at most this far apart belong to one burst; a longer gap ends it.
inline constexpr std::chrono::milliseconds kBurstInterval{8};
// Every collected character keeps Enter inserting a line break until this long after it.
inline constexpr std::chrono::milliseconds kEnterWindow{120};

enum class CharDecision : std::uint16_t {
  Collect = 0,  // a run of fast characters with nothing pending: collect this one
  Append = 1,   // a burst is active: collect this one
  Hold = 2,     // this character may start a burst: it is now pending
  Begin = 3,    // the pending character and this one started a burst
};

struct FlushPaste {
  std::string text;
  friend bool operator==(const FlushPaste&, const FlushPaste&) = default;
};
struct FlushTyped {
  char32_t ch = 0;
  friend bool operator==(const FlushTyped&, const FlushTyped&) = default;
};
struct FlushNothing {
  friend bool operator==(const FlushNothing&, const FlushNothing&) = default;
};
using FlushResult = std::variant<FlushPaste, FlushTyped, FlushNothing>;

struct PasteBurst {
  std::string buffer;
  std::optional<char32_t> pending;
  Instant pending_at{};  // meaningful while `pending` is present
  std::optional<Instant> last_char_at;
  std::optional<Instant> window_until;
  std::uint16_t fast_count = 0;
  bool active = false;
  bool pending_inserted = false;

  CharDecision on_char(char32_t ch, Instant now);
  void append(char32_t ch, Instant now);
  FlushResult flush_now();
  FlushResult flush_if_due(Instant now);
  // Also "still collecting": the forced-send key waits while this holds.
  bool enter_inserts_newline(Instant now) const;
};

CharDecision decide_on_char(PasteBurst& b, char32_t ch, Instant now);
void append_to_buffer(PasteBurst& b, char32_t ch, Instant now);
FlushResult flush_now(PasteBurst& b);
FlushResult flush_if_due(PasteBurst& b, Instant now);

// The timing half of the detector.
namespace burst_state {
void note_char(PasteBurst& b, Instant now, std::chrono::milliseconds interval);
void set_window(PasteBurst& b, Instant now, std::chrono::milliseconds duration);
}  // namespace burst_state

// Line breaks of a paste as "\n" only: CR LF first, then any lone CR.
std::string normalize(std::string_view text);

}  // namespace vesk::repl::paste
