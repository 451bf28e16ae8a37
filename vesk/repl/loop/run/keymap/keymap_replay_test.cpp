// Key replay without a terminal: bytes a tmux pane really sent (testdata/tmux_keys.tsv) go
// through the decoder, route and the handlers into an application state, on a hand-driven
// clock. Each table row is one scenario of the session's keys.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "testkit/temp_home.h"
#include "vesk/provider/stream_abort.h"
#include "vesk/repl/core/interrupt.h"
#include "vesk/repl/loop/run/keymap/clock.h"
#include "vesk/repl/loop/run/keymap/dispatch.h"
#include "vesk/repl/loop/run/keymap/handlers.h"
#include "vesk/repl/loop/run/keymap/spec.h"
#include "vesk/repl/rendering/tui_prefs.h"
#include "vesk/tui/input.h"

namespace vesk::repl::loop::run::keymap {
namespace {

using namespace std::chrono_literals;

const std::map<std::string, std::string>& tmux_keys() {
  static const std::map<std::string, std::string> keys = [] {
    std::map<std::string, std::string> m;
    std::ifstream in(std::string(QETA_SOURCE_DIR) +
                     "/vesk/repl/loop/run/keymap/testdata/tmux_keys.tsv");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      const auto tab = line.find('\t');
      std::string bytes;
      for (std::size_t i = tab + 1; i + 1 < line.size(); i += 2) {
        bytes += char(std::stoi(line.substr(i, 2), nullptr, 16));
      }
      m[line.substr(0, tab)] = bytes;
    }
    return m;
  }();
  return keys;
}

std::string key(const std::string& name) {
  auto it = tmux_keys().find(name);
  EXPECT_NE(it, tmux_keys().end()) << name;
  return it == tmux_keys().end() ? std::string() : it->second;
}

// The session's key path on a clock the test moves.
class Replay : public ::testing::Test {
 protected:
  Replay() : clock_([this] { return now_; }) {}

  // The bytes of one read, decoded and routed; a held-back lone ESC counts as Esc, as the
  // reader's timeout would make it.
  void feed(const std::string& bytes) {
    auto events = decoder_.feed(bytes);
    if (decoder_.pending()) {
      auto rest = decoder_.flush();
      events.insert(events.end(), rest.begin(), rest.end());
    }
    for (const tui::Event& e : events) {
      if (auto* k = std::get_if<tui::KeyEvent>(&e)) {
        if (k->kind != tui::KeyEventKind::Release) dispatch::route(*k, state());
      } else if (auto* p = std::get_if<tui::PasteEvent>(&e)) {
        paste_event::handle_explicit_paste(state(), p->text);
      }
    }
  }
  void press(const std::string& name) { feed(key(name)); }
  // Time passes; the main loop flushes a burst that went quiet before it waits again.
  void wait(std::chrono::milliseconds d) {
    now_ += d;
    paste_flush::flush_paste_if_due(state(), now_);
  }
  AppState& state() { return *state_; }
  std::string text() { return composer_text(state()); }
  std::vector<std::string> toast_texts() {
    std::vector<std::string> out;
    for (const auto& t : toasts_of(state())) out.push_back(t);
    return out;
  }

  testkit::TempHome home_;
  clock::Instant now_ = clock::Instant{} + 10h;
  clock::ScopedClock clock_;
  tui::InputDecoder decoder_;
  std::unique_ptr<AppState> state_ = make_test_state();
};

TEST(KeyMap, RegistryHoldsEveryBindingInConsultationOrder) {
  std::vector<std::string> ids;
  for (const auto& b : spec::bindings()) ids.push_back(b.id);
  const std::vector<std::string> want = {
      "ctrl_c", "permission_dialog", "rewind_nav", "history_search_nav", "f_key_suggestions",
      "history_search", "steer_down_edit", "history_up", "history_down", "scroll_down",
      "scroll_bottom", "scroll_up", "palette_up", "shift_tab_mode", "palette_complete",
      "palette_enter", "palette_dismiss", "palette_down", "shift_enter", "enter_force_send",
      "enter", "command_palette_toggle", "esc_unqueue", "esc_double_rewind", "diff_zone_nav",
      "esc_default", "toggle_docks", "toggle_tool", "char_input", "toggle_layout_mode",
      "toggle_render_mode", "backspace", "ctrl_s_stash"};
  EXPECT_EQ(ids, want);
}

TEST_F(Replay, CtrlCDoublePress) {
  press("ctrl_c");
  EXPECT_EQ(toast_texts(), std::vector<std::string>{"Press Ctrl+C again to exit"});
  now_ += 800ms;  // inclusive
  press("ctrl_c");
  EXPECT_TRUE(state().should_quit);

  state().should_quit = false;
  state().last_ctrl_c.reset();
  press("ctrl_c");
  now_ += 900ms;
  press("ctrl_c");
  EXPECT_FALSE(state().should_quit);
  EXPECT_EQ(toast_texts().size(), 3u);  // the toast again
}

TEST_F(Replay, CtrlCDuringATurnInterrupts) {
  repl::input::clear_interrupt();
  std::atomic<bool> aborted{false};
  provider::stream_abort::spawn([&](std::stop_token st) {
    while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
    aborted = true;
  });
  state().busy = true;
  press("ctrl_c");
  EXPECT_TRUE(repl::input::INTERRUPT_REQUESTED.load());
  for (int i = 0; i < 2000 && !aborted; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(aborted);
  EXPECT_TRUE(toast_texts().empty());
  now_ += 100ms;
  press("ctrl_c");  // again: interrupts again, never quits
  EXPECT_FALSE(state().should_quit);
  repl::input::clear_interrupt();
}

}  // namespace
}  // namespace vesk::repl::loop::run::keymap
