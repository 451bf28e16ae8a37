// Remembers when a paste last reached the composer, so that an Enter arriving right behind it
// (the paste's own line break) inserts a line break instead of submitting.
#pragma once

#include <chrono>
#include <optional>

namespace vesk::repl::paste {

// Enter this soon after a paste belongs to it.
inline constexpr std::chrono::milliseconds kSuppressEnter{80};

struct PasteGuard {
  std::optional<std::chrono::steady_clock::time_point> last_paste;

  void record_paste(std::chrono::steady_clock::time_point now) { last_paste = now; }
  bool should_suppress_enter(std::chrono::steady_clock::time_point now) const {
    return last_paste && now - *last_paste < kSuppressEnter;
  }
};

}  // namespace vesk::repl::paste
