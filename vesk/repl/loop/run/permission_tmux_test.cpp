// Permission questions as the user meets them: the built program in a private tmux server
// against a scripted model. A long shell command is read whole in the dialog at a wide and a
// narrow terminal, a file tool's question names its file, line mode asks on a line of its own,
// and an "always" answer in a session that asks leaves a rules file that still asks.
#include <algorithm>
#include <cstdio>
#include <sstream>
#include <vector>

#include "testkit/anthropic_sse.h"
#include "vesk/repl/commands/tmux_fixture.h"

namespace vesk::repl::loop::run {
namespace {
using namespace repl::commands::tmuxtest;
namespace sse = testkit::anthropic_sse;

// Characters of a captured row, one per screen column (these screens hold no wide ones).
std::vector<std::string> cells_of(const std::string& row) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < row.size();) {
    std::size_t n = 1;
    while (i + n < row.size() && (static_cast<unsigned char>(row[i + n]) & 0xC0) == 0x80) ++n;
    out.push_back(row.substr(i, n));
    i += n;
  }
  return out;
}

// The text inside the permission dialog's border, row by row; empty when no dialog shows.
std::vector<std::string> dialog_rows(const std::string& screen) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(screen);
  for (std::string l; std::getline(in, l);) rows.push_back(cells_of(l));
  const std::string title = " ! Permission Required ";
  for (std::size_t y = 0; y < rows.size(); ++y) {
    const auto& r = rows[y];
    const auto left = std::find(r.begin(), r.end(), "╭");
    if (left == r.end()) continue;
    std::string after;
    for (auto it = left + 1; it != r.end() && after.size() < title.size(); ++it) after += *it;
    if (after != title) continue;
    const auto right = std::find(left, r.end(), "╮");
    const std::size_t x0 = static_cast<std::size_t>(left - r.begin()) + 1;
    const std::size_t x1 = static_cast<std::size_t>(right - r.begin());
    std::vector<std::string> out;
    for (std::size_t yy = y + 1;
         yy < rows.size() && rows[yy].size() > x0 && rows[yy][x0 - 1] != "╰"; ++yy) {
      std::string text;
      for (std::size_t x = x0; x < x1 && x < rows[yy].size(); ++x) text += rows[yy][x];
      out.push_back(text);
    }
    return out;
  }
  return {};
}

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}
std::string ltrim(std::string s) { return s.erase(0, s.find_first_not_of(' ')); }

// The question as the dialog shows it, its rows put back together: every row but the last is
// full, so only the last one's padding comes off.
std::string dialog_question(const std::string& screen) {
  const std::vector<std::string> rows = dialog_rows(screen);
  std::vector<std::string> question;
  for (const auto& r : rows) {
    if (rtrim(r).empty()) break;  // the blank row under the question
    question.push_back(r);
  }
  // A question that fits one row is centred in it.
  if (question.size() == 1) return ltrim(rtrim(question[0]));
  std::string out;
  for (std::size_t i = 0; i < question.size(); ++i) {
    out += i + 1 < question.size() ? question[i] : rtrim(question[i]);
  }
  return out;
}

// 150 characters that end in the part a cut would hide.
std::string long_find() {
  std::string dir = "/tmp/vesk-never-there/projects/alpha/build/output/logs/archive";
  std::string tail = " -maxdepth 3 -type f -name '*.log' -mtime +30 -print -delete";
  std::string cmd = "find " + dir + tail;
  while (cmd.size() < 150) {
    dir += "x";
    cmd = "find " + dir + tail;
  }
  return cmd;
}

class PermissionTmux : public ::testing::Test, protected TmuxDriver {
 protected:
  void SetUp() override {
    if (!testkit::TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
  }
  void TearDown() override { close(); }
  std::string screen() { return tmux_->run("capture-pane -p -t t"); }
  // The full-screen session ends with /exit; it must exit normally.
  void quit_full() {
    const std::size_t before = count("STATUS=0");
    submit("/exit");
    ASSERT_TRUE(more("STATUS=0", before)) << all();
  }
  fs::path rules_file() { return home() / ".vesk" / "permissions.toml"; }
  void tool(const std::string& id, const std::string& name, const nlohmann::json& input) {
    peer_.push_reply(testkit::Reply::sse(sse::tool_round(id, name, input, "m")));
  }
  // Waits for the dialog to show `question` whole, then lets the answer keys count.
  ::testing::AssertionResult dialog_shows(const std::string& question) {
    if (testkit::eventually([&] { return dialog_question(screen()) == question; }, 30s)) {
      std::this_thread::sleep_for(400ms);
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "dialog: [" << dialog_question(screen()) << "]\n"
                                         << screen();
  }
};

TEST_F(PermissionTmux, TheDialogShowsTheWholeCommandAndNamesTheFileAtEveryWidth) {
  const std::string cmd = long_find();
  ASSERT_EQ(cmd.size(), 150u);
  for (const int cols : {120, 40}) {
    SCOPED_TRACE(cols);
    open("perm-dialog-" + std::to_string(cols), cols, 40);
    testkit::write_file(rules_file(), "mode = \"ask\"\n");
    testkit::write_file(project() / "notes.txt", "alpha\n");
    const std::size_t asked = peer_.requests().size();
    tool("b1", "bash", {{"command", cmd}});
    tool("e1", "edit", {{"path", "notes.txt"}, {"old_str", "alpha"}, {"new_str", "beta"}});
    start(false);
    submit("clean up");
    // Every character of the command, in its order, inside the dialog's border.
    ASSERT_TRUE(dialog_shows("Allow bash(" + cmd + ")?"));
    answer(false, "n");
    // The refusal ends the turn: the session waits for the user.
    ASSERT_TRUE(shows("declined by user")) << all();

    submit("edit the notes");
    ASSERT_TRUE(dialog_shows("Allow edit(notes.txt)?"));
    answer(false, "n");
    ASSERT_TRUE(peer_.wait_for_requests(asked + 2, 30s)) << all();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(peer_.requests().size(), asked + 2);
    EXPECT_EQ(testkit::read_file(project() / "notes.txt"), "alpha\n");
    quit_full();
    close();
  }
}

// A command taller than the terminal scrolls inside the dialog; every part of it can be read
// before the answer.
TEST_F(PermissionTmux, ACommandTallerThanTheScreenScrollsInsideTheDialog) {
  std::string cmd = "echo start";
  for (int i = 0; cmd.size() < 600; ++i) cmd += " && echo part-" + std::to_string(i);
  open("perm-scroll", 40, 14);
  testkit::write_file(rules_file(), "mode = \"ask\"\n");
  tool("b1", "bash", {{"command", cmd}});
  reply("In summary, REFUSED-LONG.");
  start(false);
  submit("go");
  ASSERT_TRUE(shows("↑↓ scroll · rows 1–")) << screen();
  std::this_thread::sleep_for(400ms);
  // "rows a–b of n" says which rows show; Down moves one row. The first row of each screen,
  // then the rest of the last one, put together, are the whole question.
  auto window = [&](const std::string& s, std::size_t& a, std::size_t& b, std::size_t& n) {
    const std::string mark = "rows ";
    const std::size_t at = s.find(mark);
    if (at == std::string::npos) return false;
    return std::sscanf(s.c_str() + at, "rows %zu–%zu of %zu", &a, &b, &n) == 3;
  };
  std::vector<std::string> seen;
  for (int step = 0; step < 60; ++step) {
    const std::string s = screen();
    std::size_t a = 0, b = 0, n = 0;
    ASSERT_TRUE(window(s, a, b, n)) << s;
    const std::vector<std::string> rows = dialog_rows(s);
    ASSERT_GE(rows.size(), b - a + 1) << s;
    ASSERT_EQ(seen.size() + 1, a) << s;
    seen.push_back(rows[0]);
    if (b == n) {
      for (std::size_t i = 1; i <= b - a; ++i) seen.push_back(rows[i]);
      break;
    }
    tmux_->run("send-keys -t t Down");
    ASSERT_TRUE(testkit::eventually(
        [&] {
          std::size_t a2 = 0, b2 = 0, n2 = 0;
          return window(screen(), a2, b2, n2) && a2 == a + 1;
        },
        10s))
        << screen();
  }
  std::string joined;
  for (std::size_t i = 0; i < seen.size(); ++i)
    joined += i + 1 < seen.size() ? seen[i] : rtrim(seen[i]);
  EXPECT_EQ(joined, "Allow bash(" + cmd + ")?");
  answer(false, "n");
  // A screen this low has no room left for the transcript: the refusal is read at the peer,
  // in the request of the user's next message.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(peer_.requests().size(), 1u);
  submit("ok");
  ASSERT_TRUE(peer_.wait_for_requests(2, 30s)) << screen();
  EXPECT_NE(peer_.requests()[1].body.find("tool call declined by user"), std::string::npos);
  quit_full();
}

// Line mode: the question starts its own line, after the call line, and holds the whole call.
TEST_F(PermissionTmux, LineModeAsksOnALineOfItsOwnWithTheWholeCall) {
  const std::string cmd = long_find();
  open("perm-line", 100, 40);
  testkit::write_file(rules_file(), "mode = \"ask\"\n");
  tool("b1", "bash", {{"command", cmd}});
  reply("In summary, REFUSED-LINE.");
  start(true);
  submit("clean up");
  const std::string question = "! Allow bash(" + cmd + ")? [y/n/a(lways)]";
  ASSERT_TRUE(shows(question)) << all();
  {
    // capture-pane -J joins the rows a long line wrapped into: the question is a line of its
    // own, not the tail of the call line.
    std::istringstream in(all());
    bool own_line = false;
    for (std::string l; std::getline(in, l);) own_line |= l.rfind(question, 0) == 0;
    EXPECT_TRUE(own_line) << all();
  }
  std::this_thread::sleep_for(400ms);
  answer(true, "n");
  // The refusal ends the turn, with no further request; the next one carries the user's words
  // after it and no nudge.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(peer_.requests().size(), 1u);
  submit("leave it");
  ASSERT_TRUE(shows("REFUSED-LINE")) << all();
  ASSERT_EQ(peer_.requests().size(), 2u);
  const std::string next = peer_.requests()[1].body;
  EXPECT_NE(next.find("tool call declined by user"), std::string::npos);
  EXPECT_NE(next.find("leave it"), std::string::npos);
  EXPECT_EQ(next.find("correct the command syntax"), std::string::npos);
  EXPECT_EQ(next.find("Continue. If you have more work"), std::string::npos);
  quit();
}

// "always" in a session started with --pm ask and no rules file: the file it creates keeps the
// allow rule and the session's mode; the next session, configured to ask, still asks.
TEST_F(PermissionTmux, AlwaysUnderAskWritesNoBypassAndTheNextSessionAsks) {
  open("perm-always", 120, 40);
  ASSERT_FALSE(fs::exists(rules_file()));
  tool("b1", "bash", {{"command", "echo ran > ran.txt"}});
  reply("In summary, RAN-IT.");
  start(false, " --pm ask");
  submit("run it");
  ASSERT_TRUE(dialog_shows("Allow bash(echo ran > ran.txt)?"));
  answer(false, "a");
  ASSERT_TRUE(shows("RAN-IT")) << all();
  EXPECT_TRUE(fs::exists(project() / "ran.txt"));
  quit_full();
  const std::string written = testkit::read_file(rules_file());
  EXPECT_NE(written.find("\"Bash(*)\""), std::string::npos) << written;
  EXPECT_NE(written.find("mode = \"ask\""), std::string::npos) << written;
  EXPECT_EQ(written.find("bypass"), std::string::npos) << written;

  // The next session, configured to ask: the shell rule holds, and a write still asks.
  testkit::write_file(home() / ".vesk" / "config.toml", "[security]\npermission_mode = \"ask\"\n");
  tool("b2", "bash", {{"command", "echo again > again.txt"}});
  tool("w1", "write", {{"path", "w.txt"}, {"content", "x\n"}});
  start(false);
  submit("again");
  ASSERT_TRUE(dialog_shows("Allow write(w.txt)?"));
  EXPECT_TRUE(fs::exists(project() / "again.txt"));
  answer(false, "n");
  ASSERT_TRUE(shows("declined by user")) << all();
  EXPECT_FALSE(fs::exists(project() / "w.txt"));
  quit_full();
  EXPECT_EQ(testkit::read_file(rules_file()), written);
}

// Configured to ask, started for one run in a mode that asks less (or as much): an "always"
// answer adds its rule and keeps the configured mode, so the next session without --pm still
// asks before a write.
TEST_F(PermissionTmux, AlwaysUnderAOneRunModeKeepsTheConfiguredAsk) {
  for (const std::string pm : {"ask", "accept-edits", "auto"}) {
    SCOPED_TRACE(pm);
    open("perm-always-" + pm, 120, 40);
    testkit::write_file(home() / ".vesk" / "config.toml",
                        "[security]\npermission_mode = \"ask\"\n");
    ASSERT_FALSE(fs::exists(rules_file()));
    // rm asks in each of the three modes.
    tool("b1", "bash", {{"command", "rm -f gone.txt"}});
    reply("In summary, RAN-IT.");
    start(false, " --pm " + pm);
    submit("run it");
    ASSERT_TRUE(dialog_shows("Allow bash(rm -f gone.txt)?"));
    answer(false, "a");
    ASSERT_TRUE(shows("RAN-IT")) << all();
    quit_full();
    const std::string written = testkit::read_file(rules_file());
    EXPECT_EQ(written, "mode = \"ask\"\nallow = [\n    \"Bash(*)\",\n]\ndeny = []\n");

    tool("w1", "write", {{"path", "w.txt"}, {"content", "x\n"}});
    start(false);
    submit("write it");
    ASSERT_TRUE(dialog_shows("Allow write(w.txt)?"));
    answer(false, "n");
    ASSERT_TRUE(shows("declined by user")) << all();
    EXPECT_FALSE(fs::exists(project() / "w.txt"));
    quit_full();
    EXPECT_EQ(testkit::read_file(rules_file()), written);
    close();
  }
}

}  // namespace
}  // namespace vesk::repl::loop::run
