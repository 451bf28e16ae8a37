// The two moments the full-screen session shows a tip: its start and a completed turn.
#pragma once

#include <cstdint>
#include <string>

namespace vesk::repl {
struct AppState;
}

namespace vesk::tips::present {

inline constexpr std::uint8_t kTipTicks = 120;

void on_session_start(repl::AppState& state);
void on_turn_complete(repl::AppState& state);
void push_tip(repl::AppState& state, const std::string& text);

}  // namespace vesk::tips::present
