// Start-up and turn tips as transient notices of the full-screen session.
#include "vesk/repl/tips_present/present.h"

#include "vesk/repl/state/app_state.h"
#include "vesk/tips/tips.h"

namespace vesk::tips::present {

// Both hooks check their switches, pick a tip for the current start-up count, record it as shown
// and pass it here to become a toast; without a tip, nothing is recorded or pushed.
void push_tip(repl::AppState& state, const std::string& text) {
  state.toast("Tip: " + text, kTipTicks);
}

void on_session_start(repl::AppState& state) {
  const config::TipsConfig cfg = context::cfg();
  if (!(cfg.enabled && cfg.on_start)) return;
  const std::uint32_t s = history::bump_startup();
  auto tip = scheduler::pick_next(cfg.mode, s);
  if (!tip) return;
  history::record_shown(tip->id, s);
  push_tip(state, tip->text);
}

void on_turn_complete(repl::AppState& state) {
  const config::TipsConfig cfg = context::cfg();
  if (!(cfg.enabled && cfg.during_chat)) return;
  // The turn is counted even if no tip follows: with a cooldown of 2, the first returns here.
  if (history::bump_turn() < cfg.turn_cooldown) return;
  const std::uint32_t s = history::current_startup_count();
  auto tip = scheduler::pick_next(cfg.mode, s);
  if (!tip) return;
  history::record_shown(tip->id, s);
  push_tip(state, tip->text);
}

}  // namespace vesk::tips::present
