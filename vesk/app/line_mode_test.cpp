// The line-mode key dispatch and handlers over a recording terminal: which event reaches which
// handler, the four rules for unrecognised events, submission, and the chrome rebuilt after it.
#include "vesk/app/line_mode.h"

#include <gtest/gtest.h>

#include "vesk/engine/scripted_provider.h"
#include "vesk/repl/commands/commands.h"
#include "vesk/repl/rendering/status_bar.h"

namespace vesk::app {
namespace {
using repl::handlers::Flow;
using repl::handlers::LineMode;
using repl::input::events::Bytes;

// Moves on by one byte after a match, so overlapping matches count too: "aa" is found twice in
// "aaa".
std::size_t count(const std::string& s, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// Joins a real engine and session to a fake terminal and a fake command runner. The callbacks
// write to commands_, written_ and the two counters, so a test sends keys and then reads those
// members.
class LineModeKeys : public ::testing::Test {
 protected:
  LineModeKeys()
      : engine_(std::make_unique<engine::testing::ScriptedProvider>(script_),
                tool::Registry(std::vector<std::unique_ptr<tool::Tool>>{}),
                permissions::PermissionRules{}, "/", config::IdentityConfig{}),
        session_("s", "/"),
        lm_(engine_, session_, runner(), line_mode::command_names(), io()) {
    lm_.complete_tab = [this](std::string& text) {
      return repl::commands::help::handle_tab(text, skills_);
    };
    // Draws the chrome once, as the loop does at its start, then forgets that output, so a test
    // sees just what its own keys cause.
    lm_.restore_ui_after_submit(false);
    written_.clear();
    raw_enters_ = 0;
  }
  // Records the line before it decides the outcome, so a failing command is listed as well. True
  // asks for the end of the session.
  repl::handlers::CommandRunner runner() {
    return [this](const std::string& line) -> Result<bool> {
      commands_.push_back(line);
      if (line == "/fail") return fail(Error::cli("unknown command: /fail"));
      return line == "/exit";
    };
  }
  repl::handlers::TerminalIo io() {
    repl::handlers::TerminalIo t;
    t.write = [this](std::string_view s) { written_ += s; };
    // The fixed size makes the row numbers in the expected escapes constant: the prompt of a
    // one-row editor is on row 22 of 24.
    t.size = [] { return tui::Size{80, 24}; };
    t.enter_raw = [this] { ++raw_enters_; };
    t.leave_raw = [this] { ++raw_leaves_; };
    return t;
  }
  // Expects the dispatch to succeed; a test that wants the error has to call dispatch_key itself.
  Flow key(std::string text, bool control = false, bool csi = false) {
    auto r = key_dispatch::dispatch_key(lm_, Bytes{std::move(text), control, csi});
    EXPECT_TRUE(r.has_value());
    return r ? *r : Flow::End;
  }
  // Sends one event per byte, as typing does, so it suits ASCII text; a longer character would be
  // torn apart.
  void type(std::string_view text) {
    for (char c : text) key(std::string(1, c));
  }

  // Stands before engine_ because members are initialised in the order of declaration and the
  // engine's provider is built from this pointer.
  std::shared_ptr<engine::testing::ScriptedProvider::Shared> script_ =
      std::make_shared<engine::testing::ScriptedProvider::Shared>();
  skills::SkillRegistry skills_;
  engine::Engine engine_;
  session::Session session_;
  std::vector<std::string> commands_;
  std::string written_;
  int raw_enters_ = 0, raw_leaves_ = 0;
  // Comes last so that it is destroyed first: it refers to the engine and the session, and its
  // callbacks write to the members above.
  LineMode lm_;
};

TEST_F(LineModeKeys, EditingKeysReachTheirHandlers) {
  struct Case {
    const char* name;
    std::vector<Bytes> keys;
    std::string buffer;
    std::size_t cursor;
  };
  // The cursor is checked with the text because many of these keys move it. In the Ctrl+K case
  // "abcd" with one Left has the cursor at 3, the kill leaves "abc", another Left gives 2, and
  // Ctrl+U removes "ab", leaving "c" with the cursor at 0. In the Delete case two Lefts put the
  // cursor at 1, "b" goes, Right moves to 2 and "!" makes "ac!".
  const Case cases[] = {
      {"Ctrl+A and Ctrl+E", {{"b"}, {"\x01", true}, {"a"}, {"\x05", true}, {"c"}}, "abc", 3},
      {"Home and End forms",
       {{"xy"},
        {"\x1b[H", false, true},
        {"1"},
        {"\x1bOF"},
        {"2"},
        {"\x1b[1~", false, true},
        {"3"},
        {"\x1b[4~", false, true},
        {"4"}},
       "31xy24",
       6},
      {"Left, Right, Delete",
       {{"abc"},
        {"\x1b[D", false, true},
        {"\x1b[D", false, true},
        {"\x1b[3~", false, true},
        {"\x1bOC"},
        {"!"}},
       "ac!",
       3},
      {"Backspace both ways", {{"abcd"}, {"\x7f", true}, {"\x08", true}}, "ab", 2},
      {"Ctrl+K and Ctrl+U",
       {{"abcd"}, {"\x1b[D", false, true}, {"\x0b", true}, {"\x1b[D", false, true}, {"\x15", true}},
       "c",
       0},
      {"Ctrl+C without the control flag is text", {{"\x03", false}}, "\x03", 1},
      {"Ctrl+D and Ctrl+O without it too", {{"\x04", false}, {"\x0f", false}}, "\x04\x0f", 2},
      {"Tab outside a slash command does nothing", {{"ab"}, {"\t", true}}, "ab", 2},
      {"Tab completes a slash command", {{"/ex"}, {"\t", true}}, "/export ", 8},
      {"other control bytes are ignored",
       {{"a"},
        {"\x02", true},
        {"\x1b"
         "a",
         true}},
       "a",
       1},
      {"Insert is pasted as text", {{"\x1b[2~", false, true}}, "\x1b[2~", 4},
      {"a multi-line paste is inserted", {{"a\rb\r"}}, "a\nb\n", 4},
      {"an unknown CSI is pasted", {{"\x1b[1;5A", false, true}}, "\x1b[1;5A", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lm_.editor.set("");
    for (const auto& k : c.keys) {
      // Plain text of several bytes is split into typed characters, since dispatch_key would treat
      // it as a paste. Escape sequences and text with a carriage return must arrive whole to be
      // recognised.
      if (k.text.size() > 1 && !k.text.starts_with('\x1b') &&
          k.text.find('\r') == std::string::npos) {
        type(k.text);  // typed characters, one event each
      } else {
        key(k.text, k.control, k.csi);
      }
    }
    EXPECT_EQ(lm_.editor.buffer, c.buffer);
    EXPECT_EQ(lm_.editor.cursor, c.cursor);
  }
  // Covers the whole table: no case may submit, not even the paste "a\rb\r" that ends in a
  // carriage return.
  EXPECT_TRUE(commands_.empty());
}

TEST_F(LineModeKeys, APastedLineEndingInOneCarriageReturnIsSubmitted) {
  EXPECT_EQ(key("/exit\r"), Flow::End);
  ASSERT_EQ(commands_, std::vector<std::string>{"/exit"});
  EXPECT_EQ(raw_leaves_, 1);  // a command runs in cooked mode
  // After "/exit" the chrome was not brought back, so the single raw-mode entry counted below
  // belongs to this command.
  EXPECT_EQ(key("/tools now\r"), Flow::Continue);
  EXPECT_EQ(commands_.back(), "/tools now");
  EXPECT_EQ(raw_enters_, 1);  // and the chrome comes back after it
  EXPECT_EQ(lm_.editor.buffer, "");
}

TEST_F(LineModeKeys, AFailedCommandEndsWithItsError) {
  type("/fail");
  // Goes past key(), which would report the expected error as a test failure. Enter needs no
  // control flag.
  auto r = key_dispatch::dispatch_key(lm_, Bytes{"\r"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "unknown command: /fail");
}

TEST_F(LineModeKeys, EnterContinuesSelectsOrSubmitsNothing) {
  // The text ends in one backslash. Enter replaces it with a line feed and shows a continuation
  // prompt instead of submitting.
  type("first\\");
  EXPECT_EQ(key("\r"), Flow::Continue);
  EXPECT_EQ(lm_.editor.buffer, "first\n");
  EXPECT_TRUE(written_.ends_with("\r\n  ... "));
  type("x");
  EXPECT_EQ(lm_.editor.buffer, "first\nx");

  lm_.editor.set("   ");
  written_.clear();
  EXPECT_EQ(key("\r"), Flow::Continue);
  EXPECT_TRUE(session_.messages().empty());
  EXPECT_TRUE(commands_.empty());
  // The 24 rows less one for the editor and three for the rest of the chrome leave rows 1 to 20 to
  // scroll.
  EXPECT_NE(written_.find("\x1b[1;20r"), std::string::npos);  // the chrome was drawn again

  // The palette: Up with nothing selected picks the last entry, Down from the last the first.
  lm_.editor.set("");
  type("/");
  ASSERT_TRUE(lm_.palette.open);
  const std::size_t n = lm_.palette.entries.size();
  // A lone slash matches the full list, so the indexes below run from 0 to n - 1.
  ASSERT_EQ(n, line_mode::command_names().size());
  key("\x1b[A", false, true);
  EXPECT_EQ(lm_.palette.selected, n - 1);
  key("\x1b[B", false, true);
  EXPECT_EQ(lm_.palette.selected, 0u);
  key("\x1b[A", false, true);
  EXPECT_EQ(lm_.palette.selected, n - 1);
  // Enter on a selected entry copies its name into the editor and drops the selection; nothing
  // runs until another Enter.
  key("\r");
  EXPECT_EQ(lm_.editor.buffer, lm_.palette.commands().back());
  EXPECT_FALSE(lm_.palette.selected.has_value());
  EXPECT_TRUE(commands_.empty());
}

TEST_F(LineModeKeys, CtrlCErasesTheChromeAndCtrlDEnds) {
  lm_.editor.set("one\ntwo");
  lm_.editor.indent = false;
  lm_.editor.interrupted = true;
  written_.clear();
  key("\x03", true);
  const std::string before = written_.substr(0, written_.find("^C"));
  // Two editor rows and the three other chrome rows are erased before the mark is printed, which
  // is the same sum that the loop uses on a resize.
  EXPECT_EQ(count(before, "\x1b[2K"), 5u);
  EXPECT_NE(written_.find("\r\n^C\r\n\x1b[36m❯\x1b[0m "), std::string::npos);
  EXPECT_EQ(lm_.editor.buffer, "");
  EXPECT_TRUE(lm_.editor.indent);
  EXPECT_FALSE(lm_.editor.interrupted);

  written_.clear();
  EXPECT_EQ(key("\x04", true), Flow::End);
  // On the way out the scroll region is given back to the whole screen, and turning bracketed
  // paste off is the last thing written.
  EXPECT_NE(written_.find("\x1b[r"), std::string::npos);
  EXPECT_TRUE(written_.ends_with("\x1b[?2004l"));
  EXPECT_EQ(raw_leaves_, 1);
}

TEST_F(LineModeKeys, APromptRunsATurnAndTheChromeComesBack) {
  {
    // The provider shares this script with the test, so the round is added under its mutex.
    std::lock_guard lock(script_->mutex);
    script_->rounds.push_back(
        {std::nullopt,
         {provider::Event{provider::Event::TextDelta{"In summary, the answer."}},
          provider::Event{provider::Event::Done{"end_turn"}}}});
  }
  type("hello");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(key("\r"), Flow::Continue);
  // The answer goes to standard output while the prompt and the chrome go to written_, so the two
  // are checked apart.
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("the answer"), std::string::npos) << printed;
  ASSERT_GE(session_.messages().size(), 2u);
  EXPECT_EQ(session_.messages()[0].role, "user");
  EXPECT_NE(written_.find("  \x1b[36m❯\x1b[0m hello\r\n"), std::string::npos);
  EXPECT_TRUE(lm_.editor.indent);
  EXPECT_FALSE(lm_.editor.interrupted);
  EXPECT_EQ(lm_.editor.history.back(), "hello");
  // The cursor ends on row 22, with the two-space indent in front of the prompt mark.
  EXPECT_TRUE(written_.ends_with("\x1b[22;1H  \x1b[36m❯\x1b[0m "));
}

TEST_F(LineModeKeys, AfterAnInterruptedTurnTheNoticeAndAnUnindentedPrompt) {
  lm_.editor.indent = false;
  lm_.editor.interrupted = true;
  // True stands for a turn that was cut short, which brings the notice before the chrome. The two
  // flags set above take away the prompt's indent.
  lm_.restore_ui_after_submit(true);
  EXPECT_TRUE(written_.starts_with(
      "\x1b[?2004h\r\n\x1b[2mInterrupted · What should Vesk do instead?\x1b[0m"));
  EXPECT_TRUE(written_.ends_with("\x1b[22;1H\x1b[36m❯\x1b[0m "));
  EXPECT_NE(written_.find(std::string(repl::rendering::status_bar::kSteeringSuffix).substr(0, 14)),
            std::string::npos);
  // Counted from zero, so 21 is the row that the escape above calls 22.
  EXPECT_EQ(lm_.editor.prompt_row, 21);
}

TEST_F(LineModeKeys, TheLoopDrawsTheChromeFirstAndPutsTheTerminalBackAtEndOfInput) {
  namespace ev = repl::input::events;
  // An unbounded channel takes the events before anyone reads them, so the loop can run afterwards
  // on this same thread.
  auto [tx, rx] = rt::unbounded_channel<repl::input::InputEvent>();
  (void)tx.send(ev::Bytes{"a"});
  (void)tx.send(ev::Resize{});
  (void)tx.send(ev::Paste{"b\r\nc"});
  (void)tx.send(ev::Close{});
  (void)tx.send(ev::Bytes{"never"});
  skills::SkillRegistry skills;
  written_.clear();
  raw_enters_ = raw_leaves_ = 0;
  ASSERT_TRUE(one_shot::event_loop(lm_, skills, rx).has_value());
  // "a" comes from the first event and "b\nc" from the paste, whose "\r\n" became one line feed.
  // "never" was queued after Close and is not read.
  EXPECT_EQ(lm_.editor.buffer, "ab\nc");
  EXPECT_EQ(raw_enters_, 1);  // the start draws the chrome in raw mode with bracketed paste
  EXPECT_TRUE(written_.starts_with("\x1b[?2004h"));
  EXPECT_EQ(raw_leaves_, 1);  // and the way out leaves both
  EXPECT_NE(written_.rfind("\x1b[r"), std::string::npos);
  EXPECT_TRUE(written_.ends_with("\x1b[?2004l"));
}

}  // namespace
}  // namespace vesk::app
