// The line-mode session in a real terminal: the built program runs in a shell inside a private
// tmux server against a scripted model peer; keys go in through tmux and the screen, the scroll
// region and the terminal modes are read back from it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "testkit/anthropic_sse.h"
#include "testkit/scripted_peer.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/doctor/checks.h"

namespace vesk::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::eventually;
using testkit::shell_quote;

constexpr int kCols = 100;
constexpr int kRows = 30;

testkit::Reply text_round(const std::string& text) {
  return testkit::Reply::sse(testkit::anthropic_sse::text_round(text, "m"));
}

// A text answer in `parts` deltas, `gap` apart.
testkit::Reply slow_round(const std::vector<std::string>& parts, std::chrono::milliseconds gap) {
  namespace sse = testkit::anthropic_sse;
  const std::string body =
      sse::message_start(5, "m") + sse::text_block(0, parts) + sse::message_end("end_turn");
  std::vector<std::size_t> cuts;
  const std::string delta = "event: content_block_delta";
  for (std::size_t at = body.find(delta); at != std::string::npos; at = body.find(delta, at + 1))
    if (at > body.find(delta)) cuts.push_back(at);
  cuts.push_back(body.find("event: content_block_stop"));
  testkit::Reply r = testkit::Reply::sse(body, cuts);
  r.delay = gap;
  return r;
}

class LineModeTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
    std::string tmpl = (testkit::outside_temp_root(QETA_BINARY_DIR) / "line-mode-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = fs::canonical(tmpl);
    fs::create_directories(home());
    fs::create_directories(project());
    tmux_ = std::make_unique<testkit::TmuxServer>(home(), "vesk-line");
    ASSERT_TRUE(tmux_->start("PS1='$ ' /bin/sh", kCols, kRows));
  }
  void TearDown() override {
    tmux_.reset();
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }
  fs::path home() const { return base_ / "home"; }
  fs::path project() const { return base_ / "proj"; }

  // A short command line (a long one would wrap on screen): a script in HOME that runs the
  // program in the project with the peer as its provider.
  std::string vesk_command(const std::string& extra = "") const {
    testkit::write_file(
        home() / "v",
        "cd " + shell_quote(project().string()) +
            " && ANTHROPIC_API_KEY=k ANTHROPIC_BASE_URL=" + shell_quote(peer_.url("")) + " exec " +
            shell_quote((fs::path(QETA_BINARY_DIR) / "vesk").string()) +
            " --json -p anthropic -m m \"$@\"\n");
    return "sh ~/v " + extra;
  }
  void type_line(const std::string& line) {
    tmux_->run("send-keys -t t -l " + shell_quote(line) + " \\; send-keys -t t Enter");
  }
  void keys(const std::string& args) { tmux_->run("send-keys -t t " + args); }
  void literal(const std::string& text) { keys("-l " + shell_quote(text)); }

  std::vector<std::string> screen() {
    std::vector<std::string> rows;
    std::istringstream in(tmux_->run("capture-pane -p -t t"));
    for (std::string line; std::getline(in, line);) rows.push_back(line);
    rows.resize(kRows);
    return rows;
  }
  std::string row(int r) { return screen()[r]; }
  std::string all() {
    std::string s;
    for (const auto& r : screen()) s += r + "\n";
    return s;
  }
  bool shows(const std::string& text) {
    return eventually([&] { return all().find(text) != std::string::npos; }, 20s);
  }
  bool row_is(int r, const std::string& text) {
    return eventually([&] { return row(r) == text; }, 20s);
  }
  std::string format(const std::string& f) {
    std::string s = tmux_->run("display-message -p -t t " + shell_quote(f));
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // The four chrome rows at the bottom with an empty editor, and the scroll region above them.
  void expect_chrome(const std::string& prompt, const std::string& mode) {
    const std::string sep = [] {
      std::string s;
      for (int i = 0; i < kCols - 1; ++i) s += "─";
      return s;
    }();
    EXPECT_TRUE(row_is(kRows - 3, prompt)) << all();
    EXPECT_EQ(row(kRows - 4), sep);
    EXPECT_EQ(row(kRows - 2), sep);
    EXPECT_NE(row(kRows - 1).find("⏵⏵ " + mode + " permissions on"), std::string::npos)
        << all();
    EXPECT_EQ(format("#{scroll_region_upper} #{scroll_region_lower}"),
              "0 " + std::to_string(kRows - 5));
  }
  // After the program ended: its status, then the shell's terminal modes and scroll region.
  void expect_restored(int status) {
    EXPECT_TRUE(shows("STATUS=" + std::to_string(status))) << all();
    type_line("stty -a | tr ' ' '\\n' | grep -x -e icanon -e echo | tr '\\n' ' '; echo END");
    EXPECT_TRUE(shows("icanon echo END")) << all();
    EXPECT_EQ(format("#{scroll_region_upper} #{scroll_region_lower}"),
              "0 " + std::to_string(kRows - 1));
  }

  fs::path base_;
  testkit::ScriptedPeer peer_;
  std::unique_ptr<testkit::TmuxServer> tmux_;
};

TEST_F(LineModeTmux, EditingSubmittingAndEndingWithCtrlD) {
  peer_.push_reply(text_round("In summary, ANSWER-ONE."));
  type_line(vesk_command() + "; echo STATUS=$?");
  ASSERT_TRUE(shows("{\"content\":\"model: m\",\"type\":\"status\"}")) << all();
  // The status line is the program's first output: right under the command line.
  const auto first = screen();
  ASSERT_EQ(first[0], "$ sh ~/v ; echo STATUS=$?") << all();
  EXPECT_EQ(first[1], "{\"content\":\"model: m\",\"type\":\"status\"}") << all();
  expect_chrome("  ❯", "bypass");
  EXPECT_NE(tmux_->run("capture-pane -p -e -t t").find("\x1b[36m❯"), std::string::npos);

  literal("world");
  keys("C-a");
  literal("hello ");
  keys("C-e");
  literal("!");
  EXPECT_TRUE(row_is(kRows - 3, "  ❯ hello world!")) << all();
  keys("Left Left DC");
  EXPECT_TRUE(row_is(kRows - 3, "  ❯ hello worl!")) << all();
  keys("Left C-k");
  EXPECT_TRUE(row_is(kRows - 3, "  ❯ hello wor")) << all();
  keys("C-a Right Right Right Right Right Right C-u");
  EXPECT_TRUE(row_is(kRows - 3, "  ❯ wor")) << all();
  keys("C-e BSpace C-u");
  EXPECT_TRUE(row_is(kRows - 3, "  ❯")) << all();

  literal("first\\");
  keys("Enter");
  EXPECT_TRUE(shows("  ... ")) << all();
  literal("second");
  // Two editor rows now: the chrome grew by one.
  EXPECT_TRUE(row_is(kRows - 3, "    second")) << all();
  EXPECT_EQ(row(kRows - 4), "  ❯ first");
  keys("Enter");
  EXPECT_TRUE(shows("ANSWER-ONE")) << all();
  EXPECT_TRUE(shows("  ❯ first\n    second\n")) << all();
  expect_chrome("  ❯", "bypass");
  // The answer scrolled above the chrome.
  const auto after = screen();
  int answer_row = -1;
  for (int r = 0; r < kRows; ++r)
    if (after[r].find("ANSWER-ONE") != std::string::npos) answer_row = r;
  EXPECT_GE(answer_row, 0);
  EXPECT_LT(answer_row, kRows - 4);

  keys("Up");
  EXPECT_TRUE(row_is(kRows - 4, "  ❯ first")) << all();
  EXPECT_EQ(row(kRows - 3), "    second");
  keys("Down");
  EXPECT_TRUE(row_is(kRows - 3, "  ❯")) << all();

  keys("C-d");
  expect_restored(0);
}

// An unknown command is only reported; a command that fails (a dropped file that is not text)
// ends the session with its error.
TEST_F(LineModeTmux, AFailingSlashCommandEndsWithItsErrorAndEndOfInputEndsNormally) {
  testkit::write_file(project() / "bin.dat", std::string("\xff\xfe"));
  type_line(vesk_command() + "; echo STATUS=$?");
  ASSERT_TRUE(shows("permissions on")) << all();
  type_line("/nope");
  EXPECT_TRUE(shows("error: unknown command: /nope (try /help)")) << all();
  EXPECT_TRUE(shows("permissions on")) << all();
  type_line((project() / "bin.dat").string());
  EXPECT_TRUE(shows("cannot read dropped file")) << all();
  expect_restored(1);

  peer_.push_reply(text_round("In summary, PIPED-ANSWER."));
  type_line("printf 'hello\\r' | " + vesk_command() + "; echo STATUS=$?");
  EXPECT_TRUE(shows("PIPED-ANSWER")) << all();
  expect_restored(0);
  ASSERT_TRUE(peer_.wait_for_requests(1, 5s));
  EXPECT_NE(peer_.requests().back().body.find("hello"), std::string::npos);
}

TEST_F(LineModeTmux, AfterTheSessionAStagedCandidateThatFailsItsSmokeTestStaysPending) {
  // Staging on, automatic self-update, a staged candidate, and no local server to answer it.
  const fs::path root = home() / "stage";
  const fs::path staged = root / "2_test" / "cand";
  testkit::write_file(staged / "config.json", "{}");
  const std::string state = "enabled = true\npending_auto = \"" + staged.string() + "\"\n";
  testkit::write_file(root / "raziduvo.toml", state);
  testkit::write_file(home() / ".vesk" / "config.toml",
                      "[training]\nself_update_mode = \"auto\"\n");
  (void)vesk_command();
  testkit::write_file(home() / "w", "export VESK_RAZIDUVO_ROOT=" + shell_quote(root.string()) +
                                        " VESK_MLX_AUTOSTART=0 VESK_MLX_BACKEND=mlx_tarvo "
                                        "VESK_MLX_PORT=9\nexec sh ~/v\n");
  type_line("sh ~/w; echo STATUS=$?");
  ASSERT_TRUE(shows("permissions on")) << all();
  keys("C-d");
  EXPECT_TRUE(
      shows("raziduvo: staged Auto candidate failed idle smoke eval \u2014 kept current "
            "model, pending preserved"))
      << all();
  expect_restored(0);
  EXPECT_EQ(testkit::read_file(root / "raziduvo.toml"), state);
  EXPECT_FALSE(fs::exists(root / "3_final" / "_auto"));
}

TEST_F(LineModeTmux, PermissionQuestionsIgnoreTypeAheadAndTakeALaterKey) {
  namespace sse = testkit::anthropic_sse;
  peer_.push_reply(testkit::Reply::sse(
      sse::tool_round("t1", "write", {{"path", "f.txt"}, {"content", "X"}}, "m")));
  peer_.push_reply(text_round("In summary, WROTE-IT."));
  type_line(vesk_command("--pm ask") + "; echo STATUS=$?");
  ASSERT_TRUE(shows("⏵⏵ ask permissions on")) << all();
  type_line("make f");
  ASSERT_TRUE(shows("! Allow write(f.txt)? [y/n/a(lways)]")) << all();
  literal("y");  // right as the question shows: type-ahead, not an answer
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(fs::exists(project() / "f.txt"));
  EXPECT_EQ(all().find("WROTE-IT"), std::string::npos);
  literal("y");
  EXPECT_TRUE(shows("WROTE-IT")) << all();
  EXPECT_TRUE(fs::exists(project() / "f.txt"));
  // The early key went on as typed text once the turn was over.
  EXPECT_TRUE(row_is(kRows - 3, "  ❯ y")) << all();
  keys("C-d");
  expect_restored(0);
}

// The Esc aborts the stream; the engine takes the pending interrupt at its round start, so the
// closed stream ends the turn as interrupted rather than as a finished round.
TEST_F(LineModeTmux, ALoneEscDuringAStreamInterruptsTheTurn) {
  peer_.push_reply(
      slow_round({"PART-1 ", "PART-2 ", "PART-3 ", "PART-4 ", "In summary, PART-5."}, 700ms));
  type_line(vesk_command() + "; echo STATUS=$?");
  ASSERT_TRUE(shows("permissions on")) << all();
  type_line("slow one");
  ASSERT_TRUE(shows("PART-1")) << all();
  keys("Escape");
  EXPECT_TRUE(shows("\nInterrupted · What should Vesk do instead?\n")) << all();
  EXPECT_EQ(all().find("PART-5"), std::string::npos);
  // An unindented prompt and the status bar's interrupted state.
  EXPECT_TRUE(row_is(kRows - 3, "❯")) << all();
  EXPECT_NE(row(kRows - 1).find("steering mode"), std::string::npos) << all();
  keys("C-d");
  expect_restored(0);
}

// Esc and Ctrl+C in the middle of an answer each end the turn as interrupted; the next request
// holds the partial answer and the new prompt, and no nudge to go on.
TEST_F(LineModeTmux, EscAndCtrlCMidAnswerInterruptWithoutANudge) {
  peer_.push_reply(slow_round({"ESC-1 ", "ESC-2 ", "ESC-3 ", "In summary, ESC-4."}, 700ms));
  peer_.push_reply(slow_round({"CTL-1 ", "CTL-2 ", "CTL-3 ", "In summary, CTL-4."}, 700ms));
  peer_.push_reply(text_round("In summary, AFTER-BOTH."));
  type_line(vesk_command() + "; echo STATUS=$?");
  ASSERT_TRUE(shows("permissions on")) << all();
  // The turn's own notice stays in the output; the prompt's one is overwritten by the next
  // submission.
  const std::string notice = "Interrupted · esc to steer the next turn";
  auto notices = [&] {
    const std::string s = all();
    std::size_t n = 0;
    for (auto at = s.find(notice); at != std::string::npos; at = s.find(notice, at + 1)) ++n;
    return n;
  };
  type_line("first slow");
  ASSERT_TRUE(shows("ESC-1")) << all();
  keys("Escape");
  ASSERT_TRUE(eventually([&] { return notices() == 1; }, 20s)) << all();
  ASSERT_TRUE(shows("Interrupted · What should Vesk do instead?")) << all();
  type_line("second slow");
  ASSERT_TRUE(shows("CTL-1")) << all();
  literal("kept");  // typed during the turn: it waits for the editor
  std::this_thread::sleep_for(100ms);
  keys("C-c");
  ASSERT_TRUE(eventually([&] { return notices() == 2; }, 20s)) << all();
  ASSERT_TRUE(shows("Interrupted · What should Vesk do instead?")) << all();
  // The answer stopped where it was; the editor got the text typed meanwhile and nothing of
  // the Ctrl+C (which would have discarded it).
  EXPECT_EQ(all().find("CTL-4"), std::string::npos) << all();
  EXPECT_TRUE(row_is(kRows - 3, "❯ kept")) << all();
  keys("C-u");
  EXPECT_TRUE(row_is(kRows - 3, "❯")) << all();
  type_line("third");
  ASSERT_TRUE(shows("AFTER-BOTH")) << all();
  ASSERT_TRUE(peer_.wait_for_requests(3, 5s));
  const auto reqs = peer_.requests();
  for (std::size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].body.find("Continue. If you have more work"), std::string::npos)
        << reqs[i].body;
  }
  const auto body = nlohmann::json::parse(reqs[2].body);
  std::vector<std::string> said;
  for (const auto& m : body["messages"]) {
    std::string text;
    if (m["content"].is_string()) {
      text = m["content"].get<std::string>();
    } else {
      for (const auto& b : m["content"])
        if (b.value("type", "") == "text") text += b.value("text", "");
    }
    said.push_back(m.value("role", "") + ": " + text);
  }
  ASSERT_EQ(said.size(), 5u) << reqs[2].body;
  EXPECT_EQ(said[0], "user: first slow");
  EXPECT_TRUE(said[1].starts_with("assistant: ESC-1 ")) << said[1];
  EXPECT_EQ(said[1].find("ESC-4"), std::string::npos) << said[1];
  EXPECT_EQ(said[2], "user: second slow");
  EXPECT_TRUE(said[3].starts_with("assistant: CTL-1 ")) << said[3];
  EXPECT_EQ(said[3].find("CTL-4"), std::string::npos) << said[3];
  EXPECT_EQ(said[4], "user: third");

  // At the idle prompt Ctrl+C still discards the line being typed.
  literal("throw away");
  ASSERT_TRUE(row_is(kRows - 3, "  ❯ throw away")) << all();
  keys("C-c");
  EXPECT_TRUE(row_is(kRows - 3, "  ❯")) << all();
  EXPECT_EQ(peer_.requests().size(), 3u);
  keys("C-d");
  expect_restored(0);
}

// Ctrl+C at a permission question declines it and ends the turn; the model is not told to fix
// the command, and the next key typed is text again, not a late answer.
TEST_F(LineModeTmux, CtrlCAtAPermissionQuestionEndsTheTurnWithoutANudge) {
  namespace sse = testkit::anthropic_sse;
  peer_.push_reply(testkit::Reply::sse(
      sse::tool_round("t1", "write", {{"path", "f.txt"}, {"content", "X"}}, "m")));
  peer_.push_reply(text_round("In summary, NEXT-TURN."));
  type_line(vesk_command("--pm ask") + "; echo STATUS=$?");
  ASSERT_TRUE(shows("⏵⏵ ask permissions on")) << all();
  type_line("make f");
  ASSERT_TRUE(shows("! Allow write(f.txt)? [y/n/a(lways)]")) << all();
  std::this_thread::sleep_for(400ms);
  keys("C-c");
  ASSERT_TRUE(shows("Interrupted · What should Vesk do instead?")) << all();
  EXPECT_FALSE(fs::exists(project() / "f.txt"));
  std::this_thread::sleep_for(300ms);
  literal("y");
  EXPECT_TRUE(row_is(kRows - 3, "❯ y")) << all();
  literal("es");
  keys("Enter");
  ASSERT_TRUE(shows("NEXT-TURN")) << all();
  ASSERT_TRUE(peer_.wait_for_requests(2, 5s));
  const std::string body = peer_.requests()[1].body;
  EXPECT_EQ(body.find("correct the command syntax"), std::string::npos) << body;
  EXPECT_EQ(body.find("Continue. If you have more work"), std::string::npos) << body;
  EXPECT_NE(body.find("\"yes\""), std::string::npos) << body;
  EXPECT_FALSE(fs::exists(project() / "f.txt"));
  keys("C-d");
  expect_restored(0);
}

TEST_F(LineModeTmux, AnArrowKeySplitAcrossReadsDuringAStreamInterruptsNothing) {
  peer_.push_reply(slow_round({"SLOW-1 ", "SLOW-2 ", "In summary, SLOW-3."}, 500ms));
  type_line(vesk_command() + "; echo STATUS=$?");
  ASSERT_TRUE(shows("permissions on")) << all();
  type_line("slow two");
  ASSERT_TRUE(shows("SLOW-1")) << all();
  // ESC, then "[A" 10 ms later: an Up key that a slow link cut in two.
  keys("-H 1b \\; run-shell 'sleep 0.01' \\; send-keys -t t -l '[A'");
  EXPECT_TRUE(shows("SLOW-3")) << all();
  EXPECT_EQ(all().find("Interrupted"), std::string::npos) << all();
  // The Up key waited for the turn's end and recalled the prompt.
  EXPECT_TRUE(row_is(kRows - 3, "  ❯ slow two")) << all();
  EXPECT_EQ(all().find("[A"), std::string::npos) << all();
  keys("C-d");
  expect_restored(0);
}

// Help and its aliases, unknown words, Tab completion, undo, a user command from the project
// (not the personal one of the same name, and past a link cycle), and /quit.
TEST_F(LineModeTmux, SlashCommandsHelpTabUndoUserCommandsAndQuit) {
  testkit::write_file(project() / ".vesk/commands/deploy.md",
                      "---\nname: deploy\ndescription: Ship it\n---\nDeploy $0 to $1 ($ARGUMENTS)");
  testkit::write_file(home() / ".vesk/commands/deploy.md", "---\nname: deploy\n---\npersonal");
  fs::create_directory_symlink(project() / ".vesk", project() / ".vesk/commands/loop");
  fs::create_directories(home() / ".vesk/logs");  // where each prompt's log line goes
  type_line(vesk_command() + "; echo STATUS=$?");
  ASSERT_TRUE(shows("permissions on")) << all();
  // The help is taller than the scrolling rows: each one pushes the line before it away.
  for (const char* word : {"/help", "/h", "/?"}) {
    type_line(word);
    EXPECT_TRUE(eventually(
        [&] {
          const std::string s = all();
          return s.find("  alt+4        — revert dock\n") != std::string::npos &&
                 s.find("Tab completes.\nEnd a line with \\ for multi-line input.\n") !=
                     std::string::npos &&
                 s.find("error: unknown command") == std::string::npos;
        },
        20s))
        << word << "\n"
        << all();
    EXPECT_NE(all().find("  /exit        — exit (also Ctrl-D)\n"), std::string::npos) << all();
    type_line("/Help");
    EXPECT_TRUE(shows("error: unknown command: /Help (try /help)")) << all();
  }
  type_line("/hel");
  EXPECT_TRUE(shows("error: unknown command: /hel (try /help)")) << all();
  for (auto [typed, want] :
       {std::pair{"/s", "/settings"}, {"/co", "/config"}, {"/mo extra", "/model"}}) {
    literal(typed);
    keys("Tab");
    EXPECT_TRUE(row_is(kRows - 3, std::string("  ❯ ") + want)) << all();
    keys("C-u");
  }
  peer_.push_reply(text_round("In summary, FIRST-ANSWER."));
  type_line("remember me");
  ASSERT_TRUE(shows("FIRST-ANSWER")) << all();
  type_line("/undo");
  EXPECT_TRUE(shows("Undo: restored to previous state")) << all();
  type_line("/undo");
  EXPECT_TRUE(shows("Nothing to undo.")) << all();
  peer_.push_reply(text_round("In summary, DEPLOYED."));
  type_line("/deploy web prod");
  ASSERT_TRUE(shows("DEPLOYED")) << all();
  ASSERT_TRUE(peer_.wait_for_requests(2, 5s));
  const std::string body = peer_.requests().back().body;
  EXPECT_NE(body.find("Deploy web to prod (web prod)"), std::string::npos) << body;
  EXPECT_EQ(body.find("remember me"), std::string::npos) << body;  // undone
  EXPECT_EQ(body.find("personal"), std::string::npos) << body;
  type_line("/deploy");
  EXPECT_TRUE(shows("Command: /deploy\n  Ship it  Path: ")) << all();
  EXPECT_TRUE(shows("commands/deploy.md")) << all();
  // The session's log, its bundle and the Markdown export.
  type_line("/trace 5");
  EXPECT_TRUE(shows("] user\n")) << all();
  // The last turn's user line, answer, usage and end, after the end of the turn before.
  EXPECT_TRUE(shows("5 event(s)")) << all();
  type_line("/trace bundle");
  EXPECT_TRUE(shows("Debug bundle: ")) << all();
  type_line("/export");
  EXPECT_TRUE(shows("Exported to: ")) << all();
  type_line("/quit");
  expect_restored(0);
  std::string md;
  bool zip = false;
  for (const auto& e : fs::directory_iterator(home() / ".vesk/exports")) {
    if (e.path().extension() == ".md") md = testkit::read_file(e.path());
    zip = zip || e.path().extension() == ".zip";
  }
  EXPECT_TRUE(zip);
  EXPECT_NE(
      md.find("## User\n\nDeploy web to prod (web prod)\n\n## Assistant\n\nIn summary, DEPLOYED."),
      std::string::npos)
      << md;
}

// The palette under the prompt in terminals of three widths: its border and first item on the
// chrome's rows, Down selecting, Enter taking the selection, the chrome back once it goes.
TEST_F(LineModeTmux, ThePaletteUnderThePromptAtThreeWidths) {
  for (int cols : {50, 80, 300}) {
    tmux_ = std::make_unique<testkit::TmuxServer>(home(), "vesk-pal-" + std::to_string(cols));
    ASSERT_TRUE(tmux_->start("PS1='$ ' /bin/sh", cols, kRows));
    type_line(vesk_command() + "; echo STATUS=$?");
    ASSERT_TRUE(shows("permissions on")) << all();
    const std::size_t name_w = cols <= 60 ? 20 : 28;
    std::string border;
    for (int i = 0; i < std::min(cols, 200); ++i) border += "─";
    literal("/");
    EXPECT_TRUE(row_is(kRows - 2, border)) << cols << "\n" << all();
    const std::size_t desc_w = cols <= 60 ? cols - 26 : cols - 34;
    std::string desc = "Add a directory to the session";
    if (desc.size() > desc_w) desc = desc.substr(0, desc_w - 3) + "...";
    EXPECT_TRUE(row_is(kRows - 1, "  /add-dir" + std::string(name_w - 8, ' ') + " " + desc))
        << cols << "\n"
        << all();
    literal("mo");
    EXPECT_TRUE(eventually([&] {
      return row(kRows - 1).starts_with("  /mode" + std::string(name_w - 5, ' ') + " Cycle or");
    })) << all();
    keys("Down");
    EXPECT_TRUE(eventually([&] {
      const std::string styled = tmux_->run("capture-pane -p -e -t t");
      const auto at = styled.rfind("/mode");
      const auto line = styled.rfind('\n', at);
      const std::string head = at == std::string::npos ? "" : styled.substr(line + 1, at - line);
      return head.find("[7m") != std::string::npos || head.find(";7m") != std::string::npos ||
             head.find(";7;") != std::string::npos || head.find("[7;") != std::string::npos;
    })) << all();
    keys("Enter");
    EXPECT_TRUE(row_is(kRows - 3, "  ❯ /mode")) << all();
    keys("C-u");
    EXPECT_TRUE(eventually([&] {
      return row(kRows - 1).find("permissions on") != std::string::npos;
    })) << all();
    keys("C-d");
    EXPECT_TRUE(shows("STATUS=0")) << all();
  }
}

// The MCP management command in a running session, over Debian's node and the npm filesystem
// server. The token stored by "auth" lands in the owner-only file and nowhere else.
TEST_F(LineModeTmux, McpServersAreManagedFromTheSession) {
  const fs::path server = testkit::source_dir() /
                          "tests/ref/node_modules/@modelcontextprotocol/server-filesystem/dist/"
                          "index.js";
  if (!fs::exists(server)) GTEST_SKIP() << "reference packages not installed (tests/ref)";
  testkit::write_file(project() / "notes.txt", "alpha\n");
  const fs::path toml = home() / ".vesk" / "mcp.toml";
  type_line(vesk_command() + "; echo STATUS=$?");
  ASSERT_TRUE(shows("permissions on")) << all();
  // Every step's awaited line is its own: no earlier step prints it. Some outputs are taller
  // than the pane, so the scrolled-off lines are read too.
  auto history = [&] { return tmux_->run("capture-pane -p -J -S - -t t"); };
  // The line is typed, seen in the editor, then submitted: keys that arrive together with the
  // Enter read as a paste, which keeps the line break instead of submitting.
  auto step = [&](const std::string& line, const std::string& want) {
    literal(line);
    // (The long "add" line wraps: its start is enough.)
    EXPECT_TRUE(
        eventually([&] { return all().find("❯ " + line.substr(0, 40)) != std::string::npos; }, 20s))
        << all();
    keys("Enter");
    EXPECT_TRUE(eventually([&] { return history().find(want) != std::string::npos; }, 20s))
        << line << "\n"
        << history();
  };
  step("/mcp add fs node " + server.string() + " " + project().string(),
       "MCP server 'fs' saved to");
  step("/mcp list", "fs [stdio, enabled]");
  // The session's servers are the ones configured when it started: the next one has "fs".
  keys("C-d");
  EXPECT_TRUE(shows("STATUS=0")) << all();
  tmux_->run("send-keys -R -t t \\; clear-history -t t");
  type_line(vesk_command() + "; echo STATUS2=$?");
  ASSERT_TRUE(eventually([&] { return all().find("STATUS=0") == std::string::npos; }, 20s));
  ASSERT_TRUE(shows("permissions on")) << all();
  step("/mcp test fs", "connected to 'fs' — ");
  step("/mcp allow fs read_*", "fs/read_*: allowed in");
  step("/mcp deny fs write_file", "fs/write_file: denied in");
  step("/mcp scope fs", "  deny:  write_file");
  EXPECT_NE(history().find("  allow: read_*"), std::string::npos) << history();
  step("/mcp auth fs s3cr3t", "auth token saved for 'fs'");
  EXPECT_EQ(fs::status(toml).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(testkit::read_file(toml).find("s3cr3t"), std::string::npos);
  step("/mcp auth fs", "server 'fs': auth configured");
  step("/mcp refresh fs", " tool(s) \u00b7 unchanged");
  step("/mcp restart fs", "fs: connection dropped, crash counter cleared");
  step("/mcp disable fs", "fs: disabled in");
  keys("C-d");
  EXPECT_TRUE(shows("STATUS2=0")) << all();
  // Apart from the configuration itself, no file the session wrote holds the token.
  for (const auto& e : fs::recursive_directory_iterator(home())) {
    if (!e.is_regular_file() || e.path() == toml) continue;
    EXPECT_EQ(testkit::read_file(e.path()).find("s3cr3t"), std::string::npos) << e.path();
  }
}

// /doctor runs the checks in the session; the program sits in a folder whose name holds "~",
// so Gate 10 fails and the count follows the report. /settings tips lists the catalogue. The
// bytes the program writes are read through tmux's pipe-pane, carriage returns dropped.
TEST_F(LineModeTmux, DoctorAndTheTipsCatalogue) {
  const fs::path dir = base_ / "PROGRA~1";
  fs::create_directories(dir);
  fs::copy_file(fs::path(QETA_BINARY_DIR) / "vesk", dir / "vesk");
  testkit::write_file(home() / ".vesk/tips/a.toml",
                      "text = \"line one\\nline two\"\ntags = [\"keys\", \"ui\"]\n");
  testkit::write_file(home() / ".vesk/tips/b.toml", "text = \"plain\"\n");
  testkit::write_file(
      home() / "d", "cd " + shell_quote(project().string()) +
                        " && ANTHROPIC_API_KEY=k ANTHROPIC_BASE_URL=" + shell_quote(peer_.url("")) +
                        " exec " + shell_quote((dir / "vesk").string()) +
                        " --json -p anthropic -m m\n");
  const fs::path raw = base_ / "raw.txt";
  tmux_->run("pipe-pane -o -t t " + shell_quote("cat >> " + shell_quote(raw.string())));
  type_line("sh ~/d; echo STATUS=$?");
  ASSERT_TRUE(shows("permissions on")) << all();
  auto bytes = [&] {
    std::string s = fs::exists(raw) ? testkit::read_file(raw) : std::string();
    std::erase(s, '\r');
    return s;
  };
  auto step = [&](const std::string& line, const std::string& want) {
    literal(line);
    EXPECT_TRUE(shows("❯ " + line)) << all();
    keys("Enter");
    EXPECT_TRUE(eventually([&] { return bytes().find(want) != std::string::npos; }, 30s))
        << line << "\n"
        << bytes();
  };
  step("/settings tips",
       "\x1b[1mTips\x1b[0m\n"
       "  enabled=true  mode=shuffle  on_start=true  during_chat=true  turn_cooldown=2\n"
       "  bundled: vesk/tips/*.toml\n"
       "  user:    ~/.vesk/tips/*.toml (overrides by filename)\n\n"
       "\x1b[1mVesk Code Tips\x1b[0m (2 file(s))\n"
       "Drop more at ~/.vesk/tips/*.toml — zero code edits needed.\n\n"
       "\x1b[33ma\x1b[0m\n  tags: keys, ui\n  line one\n  line two\n\n"
       "\x1b[33mb\x1b[0m\n  plain\n\n"
       "\x1b[2m/settings set tips.mode shuffle|sequential\x1b[0m\n");
  step("/doctor",
       "║ Gate 10 No tilde paths in code (Gate 10)              FAIL   [x] ║\n"
       "║         executable path contains '~': " +
           fs::canonical(dir / "vesk").string());
  // A binary older than the source tree's HEAD fails Gate 18 as well.
  const std::string head = testkit::run_shell(
      "git -C " + shell_quote(std::string(doctor::checks::recorded_source_dir())) +
      " rev-parse HEAD 2>/dev/null");
  const bool fresh = head.substr(0, head.find('\n')) == doctor::checks::recorded_commit();
  const std::string count = fresh ? "1" : "2";
  EXPECT_TRUE(eventually(
      [&] {
        return bytes().find("╝\n\x1b[33m" + count + " check(s) failed\x1b[0m\n") !=
               std::string::npos;
      },
      30s))
      << bytes();
  EXPECT_NE(bytes().find("║                         VESK DOCTOR — Gate Self-Test"),
            std::string::npos);
  // Line mode shows no tips and leaves their state alone.
  EXPECT_FALSE(fs::exists(home() / ".vesk/tips-state.toml"));
  keys("C-d");
  EXPECT_TRUE(shows("STATUS=0")) << all();
}

}  // namespace
}  // namespace vesk::app
