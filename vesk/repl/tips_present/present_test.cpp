// When the full-screen session shows which tip: start-up and turn tips across sessions.
#include "vesk/repl/tips_present/present.h"

#include <gtest/gtest.h>

#include "testkit/temp_home.h"
#include "vesk/repl/state/app_state.h"
#include "vesk/tips/tips.h"

namespace vesk::tips::present {
namespace {

namespace fs = std::filesystem;

// Runs the two hooks against tip files and a state file in a temporary home. A test writes tips,
// opens a session with a config and compares the toasts of each hook call. Sessions differ in
// memory but share the home, so whatever carries over between them has come from disk.
class TipsPresent : public ::testing::Test {
 protected:
  void SetUp() override {
    history::reset_for_tests();
    context::reset_for_tests();
  }
  // The same resets run afterwards, so no in-memory state reaches the next test.
  void TearDown() override { SetUp(); }
  void tip(const std::string& id, const std::string& extra = "") {
    // The id doubles as the text, so tip "a" is expected as "Tip: a".
    testkit::write_file(home.path() / ".vesk/tips" / (id + ".toml"),
                        "text = \"" + id + "\"\n" + extra);
  }
  // A new session: the process forgets its in-memory state, as a new program would.
  void next_session(const config::TipsConfig& cfg = {}) {
    history::reset_for_tests();
    context::reset_for_tests();
    context::install_config(cfg);
  }
  // The texts pushed by one hook call.
  std::vector<std::string> shown(void (*hook)(repl::AppState&)) {
    // A fresh state for each call keeps toasts of earlier hooks out of the result.
    repl::AppState s;
    hook(s);
    std::vector<std::string> out;
    for (const auto& t : s.toasts) {
      out.push_back(t.text);
      EXPECT_EQ(t.ticks_left, kTipTicks);
    }
    if (!out.empty()) {
      EXPECT_TRUE(s.dirty);
    }
    return out;
  }
  using V = std::vector<std::string>;
  // GoogleTest builds a new fixture for each test, so tips and history start afresh.
  testkit::TempHome home;
};

TEST_F(TipsPresent, ThreeTipsAcrossTwoSessions) {
  for (auto id : {"a", "b", "c"}) tip(id);
  next_session();
  EXPECT_EQ(shown(on_session_start), V{"Tip: a"});
  EXPECT_EQ(shown(on_turn_complete), V{});
  // The default cooldown takes two turns, and showing a tip starts the count again: silent, b,
  // silent, c.
  EXPECT_EQ(shown(on_turn_complete), V{"Tip: b"});
  EXPECT_EQ(shown(on_turn_complete), V{});
  EXPECT_EQ(shown(on_turn_complete), V{"Tip: c"});
  // Every tip is inside its cool-down now: the whole catalogue competes, all since 0.
  EXPECT_EQ(shown(on_turn_complete), V{});
  EXPECT_EQ(shown(on_turn_complete), V{"Tip: a"});
  next_session();
  // All three were last shown under start-up 1, so a leads again although it was the latest.
  EXPECT_EQ(shown(on_session_start), V{"Tip: a"});
}

TEST_F(TipsPresent, SequentialModeAndZeroCooldowns) {
  for (auto id : {"a", "b", "c"}) tip(id);
  config::TipsConfig seq;
  seq.mode = "sequential";
  next_session(seq);
  EXPECT_EQ(shown(on_session_start), V{"Tip: a"});
  // No turn count is below 0, so the very first turn may show a tip.
  seq.turn_cooldown = 0;
  next_session(seq);
  EXPECT_EQ(shown(on_turn_complete), V{"Tip: c"});  // b and c remain; position 1

  // Removes the state file along with the tips, which puts the sequence back at its beginning.
  fs::remove_all(home.path() / ".vesk");
  for (auto id : {"a", "b", "c"}) tip(id, "cooldown_sessions = 0\n");
  next_session(seq);
  V got;
  // at(0) throws if a turn shows nothing; the fourth turn wraps round to a.
  for (int i = 0; i < 4; ++i) got.push_back(shown(on_turn_complete).at(0));
  EXPECT_EQ(got, (V{"Tip: a", "Tip: b", "Tip: c", "Tip: a"}));
}

TEST_F(TipsPresent, SwitchesAndEmptyCatalogue) {
  const fs::path state = home.path() / ".vesk/tips-state.toml";
  config::TipsConfig off;
  off.enabled = false;
  tip("a");
  next_session(off);
  EXPECT_EQ(shown(on_session_start), V{});
  EXPECT_EQ(shown(on_turn_complete), V{});
  // The hooks return before they touch the history, so no file appears.
  EXPECT_FALSE(fs::exists(state));

  fs::remove_all(home.path() / ".vesk/tips");
  next_session();
  EXPECT_EQ(shown(on_session_start), V{});
  EXPECT_EQ(shown(on_turn_complete), V{});
  EXPECT_EQ(shown(on_turn_complete), V{});
  // With no tips to pick, the start-up and both turns are still counted and saved.
  const TipsState s = history::load_from_disk();
  EXPECT_EQ(s.startup_count, 1u);
  EXPECT_EQ(s.turns_since_tip, 2u);

  config::TipsConfig chat_only;
  chat_only.on_start = false;
  chat_only.turn_cooldown = 0;
  tip("a");
  next_session(chat_only);
  EXPECT_EQ(shown(on_session_start), V{});
  // With on_start off the hook returns before counting, so the start-up count stays at 1.
  EXPECT_EQ(history::load_from_disk().startup_count, 1u);
  EXPECT_EQ(shown(on_turn_complete), V{"Tip: a"});
}

}  // namespace
}  // namespace vesk::tips::present
