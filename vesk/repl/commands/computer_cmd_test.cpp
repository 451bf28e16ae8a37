// /computer: its words, colours and texts, with computer use switched off and on.
#include <gtest/gtest.h>

#include "vesk/computer/session.h"
#include "vesk/repl/commands/dispatch_fixture.h"

namespace vesk::repl::commands {
namespace {
using namespace cmdtest;

class ComputerCmd : public Dispatch {
 protected:
  fs::path session_file() const { return home_.path() / ".vesk/computer-session.toml"; }
  void enable(bool on) {
    write(home_.path() / ".vesk/computer.toml",
          std::string("[computer]\nenabled = ") + (on ? "true" : "false") + "\n");
  }
  // Builds the exact bytes of one printed line: 31 marks an error, 32 success, 33 a warning and 36
  // information. The reset code comes before the newline.
  static std::string coloured(int code, const std::string& text) {
    return "\x1b[" + std::to_string(code) + "m" + text + "\x1b[0m\n";
  }
};

TEST_F(ComputerCmd, WhileDisabled) {
  const std::string disabled = coloured(
      33, "Computer Use is disabled. Set [computer] enabled = true in ~/.vesk/computer.toml");
  // An unknown word and an empty command get the same warning as a real one, since the switch is
  // checked before the usage text can be reached.
  for (const char* line :
       {"/computer use Safari", "/computer foo", "/computer", "/computer stop"}) {
    ASSERT_EQ(flag(line), false) << line;
    EXPECT_EQ(out(), disabled) << line;
  }
  EXPECT_FALSE(fs::exists(session_file()));
  ASSERT_EQ(flag("/computer state"), false);
  // Searching backwards from position 0 can only match at the very start, so this checks the
  // prefix and leaves the reason after the colon open.
  EXPECT_EQ(
      out().rfind("\x1b[33mcomputer session not enabled at " + session_file().string() + ": ", 0),
      0u)
      << out();
  // The state report works while disabled.
  auto s = computer::session::ComputerSession::make("App", "observe_only");
  // A fixed time lets the whole TOML text be compared below.
  s.updated_at_ms = 5;
  ASSERT_TRUE(computer::session::write_session(s));
  ASSERT_EQ(flag("/computer state"), false);
  // Here enabled = true is the session's own field; this test never turns on the switch in
  // computer.toml.
  EXPECT_EQ(out(), coloured(36,
                            "enabled = true\nmode = \"observe_only\"\ntarget_app = \"App\"\n"
                            "approved_actions = []\nupdated_at_ms = 5\n"));
}

TEST_F(ComputerCmd, WhileEnabled) {
  enable(true);
  const std::string usage = coloured(
      36,
      "usage: /computer use <App Name> | observe <App Name> | state | stop | approve <kind>|all");
  // Subcommands are matched by exact case, so Use counts as an unknown word. The usage text then
  // comes as information, while a missing argument below is an error.
  for (const char* line : {"/computer", "/computer foo", "/computer Use x"}) {
    ASSERT_EQ(flag(line), false);
    EXPECT_EQ(out(), usage) << line;
  }
  ASSERT_EQ(flag("/computer use"), false);
  EXPECT_EQ(out(), coloured(31, "usage: /computer use <App Name>"));
  ASSERT_EQ(flag("/computer observe"), false);
  EXPECT_EQ(out(), coloured(31, "usage: /computer observe <App Name>"));
  EXPECT_FALSE(fs::exists(session_file()));
  // A stop without a session is the reader's error, and makes no file.
  auto stopped = run("/computer stop");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().display().rfind("computer session not enabled at ", 0), 0u);
  EXPECT_FALSE(fs::exists(session_file()));

  ASSERT_EQ(flag("/computer observe  Text   Edit"), false);
  EXPECT_EQ(out(), coloured(32, "Computer observe-only session enabled for Text Edit."));
  // Starting over a running observe session needs no stop: the new target and mode replace the old
  // ones.
  ASSERT_EQ(flag("/computer use Google   Chrome"), false);
  EXPECT_EQ(out(), coloured(32,
                            "Computer Use enabled for Google Chrome. Call "
                            "computer.get_app_state before actions."));
  EXPECT_EQ(computer::session::read_session()->target_app, "Google Chrome");
  EXPECT_EQ(computer::session::read_session()->mode, "foreground_control");

  ASSERT_EQ(flag("/computer approve"), false);
  EXPECT_EQ(out(), coloured(31, "usage: /computer approve <action-kind>|all"));
  // The second approval prints the same confirmation but adds no second click to the list checked
  // afterwards.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(flag("/computer approve click"), false);
    EXPECT_EQ(out(), coloured(32, "Approved computer action kind: click"));
  }
  EXPECT_EQ(computer::session::read_session()->approved_actions, std::vector<std::string>{"click"});

  ASSERT_EQ(flag("/computer stop"), false);
  EXPECT_EQ(out(), coloured(32, "Computer Use disabled."));
  auto s = computer::session::read_session();
  // Stopping keeps the session file: it can still be read, now switched off and with the reason
  // filled in.
  EXPECT_FALSE(s->enabled);
  EXPECT_EQ(s->paused_reason, "stopped_by_user");
  ASSERT_EQ(flag("/computer state"), false);
  // A session that was never stopped has no such line in its TOML, as the expected text in the
  // disabled test shows.
  EXPECT_NE(out().find("paused_reason = \"stopped_by_user\""), std::string::npos) << out();
}

}  // namespace
}  // namespace vesk::repl::commands
