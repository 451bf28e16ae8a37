// The question tool and the orchestrator command in the line-mode session of the built program,
// driven through a private tmux server against a scripted model peer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "testkit/anthropic_sse.h"
#include "testkit/ports.h"
#include "testkit/scripted_peer.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"

namespace vesk::tool::ask_user {
namespace {
namespace fs = std::filesystem;
namespace sse = testkit::anthropic_sse;
using namespace std::chrono_literals;
using testkit::eventually;
using testkit::shell_quote;

// Gives each test a directory with home and proj, a tmux server and a scripted peer. The tests
// type into the pane, poll the captured screen, and read what the tool answered from the requests
// the peer recorded.
class AskUserTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
    // mkdtemp writes the chosen name over the X's, so the template must be a mutable string.
    std::string tmpl = (testkit::outside_temp_root(QETA_BINARY_DIR) / "ask-user-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Set only once the directory exists: after a skip or an early failure base_ is still empty
    // and TearDown removes nothing.
    base_ = fs::canonical(tmpl);
    fs::create_directories(base_ / "home");
    fs::create_directories(base_ / "proj");
    tmux_ = std::make_unique<testkit::TmuxServer>(base_ / "home", "vesk-ask");
    ASSERT_TRUE(tmux_->start("PS1='$ ' /bin/sh", 100, 30));
    // Launcher that the tests start as `sh ~/v`. It enters proj, points the program at the peer
    // and becomes the program through exec; "$@" hands on flags such as --json.
    testkit::write_file(
        base_ / "home/v",
        "cd " + shell_quote((base_ / "proj").string()) +
            " && ANTHROPIC_API_KEY=k ANTHROPIC_BASE_URL=" + shell_quote(peer_.url("")) + " exec " +
            shell_quote((fs::path(QETA_BINARY_DIR) / "vesk").string()) +
            " -p anthropic -m m \"$@\"\n");
  }
  void TearDown() override {
    tmux_.reset();
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }
  // The arguments reach tmux as written, so key names like Enter work here, while free text has to
  // go through literal, which quotes it and adds -l.
  void keys(const std::string& args) { tmux_->run("send-keys -t t " + args); }
  void literal(const std::string& text) { keys("-l " + shell_quote(text)); }
  // Starts 200 lines up in the history, so text that has scrolled off the 30-row screen is still
  // found.
  std::string all() { return tmux_->run("capture-pane -p -S -200 -t t"); }
  // Since the capture includes history, text left by an earlier step matches as well; wait for
  // something that only the new step prints.
  bool shows(const std::string& text) {
    return eventually([&] { return all().find(text) != std::string::npos; }, 30s);
  }
  // Types `text`, waits until the editor shows it, then submits it.
  void submit(const std::string& text) {
    literal(text);
    // A failed ASSERT leaves only this helper: Enter is not sent, but the calling test runs on to
    // its own next check.
    ASSERT_TRUE(shows("\u276f " + text)) << all();
    keys("Enter");
  }
  // The full-screen composer: keys that arrive right before Enter read as a paste (which keeps
  // the line break), so Enter goes a moment after the text shows.
  void composer_submit(const std::string& marker, const std::string& text) {
    literal(text);
    ASSERT_TRUE(shows(marker + " " + text)) << all();
    std::this_thread::sleep_for(150ms);
    keys("Enter");
  }
  // The result of tool call `id` that the model received.
  std::string result_of(const std::string& id) {
    // Takes the first block with a matching tool_use_id. Messages whose content is a plain string
    // hold no blocks and are passed over; the result itself may be a string or a list whose first
    // block carries the text.
    for (const auto& r : peer_.requests()) {
      const nlohmann::json body = nlohmann::json::parse(r.body);
      for (const auto& m : body["messages"])
        if (m["content"].is_array())
          for (const auto& b : m["content"])
            if (b.value("tool_use_id", "") == id)
              return b["content"].is_string() ? b["content"].get<std::string>()
                                              : b["content"][0].value("text", "");
    }
    // Stands for "not received yet": the tests poll until this value goes away, so no expected
    // result may equal it.
    return "<none>";
  }
  fs::path base_;
  // The default reply is plain text and ends the turn. A tool round pushed by a test is served
  // before it, and this text then answers the request that carries the tool result.
  testkit::ScriptedPeer peer_{testkit::Reply::sse(sse::text_round("In summary, done.", "m"))};
  std::unique_ptr<testkit::TmuxServer> tmux_;
};

TEST_F(AskUserTmux, LineModeQuestionOnItsOwnLineAndTheTrimmedAnswer) {
  peer_.push_reply(testkit::Reply::sse(
      sse::tool_round("toolu_1", "ask_user", {{"question", "Proceed? "}}, "m")));
  literal("sh ~/v --json");
  keys("Enter");
  ASSERT_TRUE(shows("\u276f")) << all();
  submit("go");
  // The answer may be typed only after the question shows, so that the tool's read gets it.
  ASSERT_TRUE(shows("Proceed? ")) << all();
  literal(" yes ");
  keys("Enter");
  ASSERT_TRUE(eventually([&] { return result_of("toolu_1") != "<none>"; }, 30s)) << all();
  EXPECT_EQ(result_of("toolu_1"), "yes");
  keys("C-d");
}

TEST_F(AskUserTmux, FullScreenShowsThePendingQuestionAndEnterAnswersIt) {
  peer_.push_reply(testkit::Reply::sse(
      sse::tool_round("toolu_1", "ask_user", {{"question", "Which file to open?"}}, "m")));
  // No --json here, which brings up the full-screen interface; standard error is kept off the
  // captured screen.
  literal("sh ~/v 2>/dev/null");
  keys("Enter");
  ASSERT_TRUE(shows("/help for commands")) << all();
  composer_submit("\u258e", "go");
  ASSERT_TRUE(shows("Which file to open?")) << all();
  // The blank before the name is part of the answer, so the screen must show two blanks after the
  // sign: one from the composer, one typed.
  composer_submit("\u276f", " notes.md");  // the prompt of a running turn
  ASSERT_TRUE(eventually([&] { return result_of("toolu_1") != "<none>"; }, 30s)) << all();
  EXPECT_EQ(result_of("toolu_1"), " notes.md");  // as the composer sent it
  ASSERT_TRUE(shows("In summary, done.")) << all();
  keys("C-c");
  keys("C-c");
}

TEST_F(AskUserTmux, StandardInputFromAFileIsRefused) {
  peer_.push_reply(testkit::Reply::sse(
      sse::tool_round("toolu_1", "ask_user", {{"question", "Proceed? "}}, "m")));
  testkit::write_file(base_ / "answer.txt", "yes\n");
  int status = -1;
  // Started from a plain shell and not in the pane, so standard input really is the file and HOME
  // has to be given by hand.
  const std::string out =
      testkit::run_shell("HOME=" + shell_quote((base_ / "home").string()) + " sh " +
                             shell_quote((base_ / "home/v").string()) + " --json --prompt go < " +
                             shell_quote((base_ / "answer.txt").string()),
                         &status);
  // The refusal goes to the model as a tool result; the program still finishes the turn and exits
  // with 0.
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(result_of("toolu_1"), "ask_user requires an interactive terminal");
  // The question is not shown (it appears only inside the tool-call event).
  EXPECT_EQ(out.find("\nProceed? "), std::string::npos) << out;
}

TEST_F(AskUserTmux, OrchestratorCommandsInLineMode) {
  // The server's port is fixed, so tests that need it take turns on this lock. If something else
  // holds the port, the test is skipped and not failed.
  testkit::FixedPortLock lock(48990);
  if (!eventually([] { return testkit::loopback_port_free(48990); }))
    GTEST_SKIP() << "port 48990 is in use";
  literal("sh ~/v --json");
  keys("Enter");
  ASSERT_TRUE(shows("\u276f")) << all();
  submit("/orch");
  ASSERT_TRUE(shows("Orchestrator server started at 127.0.0.1:48990")) << all();
  EXPECT_TRUE(shows("All AI responses will broadcast to connected panes.")) << all();
  submit("/orch status");
  ASSERT_TRUE(shows("Orchestrator ACTIVE \u2014 0 client(s) at 127.0.0.1:48990")) << all();
  // Pane names are matched by case: Top_Left is refused, top_left is accepted below.
  submit("/orch pane Top_Left zsh");
  ASSERT_TRUE(shows("Invalid pane target: Top_Left")) << all();
  submit("/orch pane top_left bash");
  ASSERT_TRUE(shows("Invalid provider: bash")) << all();
  submit("/orch pane top_left");
  ASSERT_TRUE(shows("usage: /orch pane <top_left|top_right|bottom_left|bottom_right> <provider>"))
      << all();
  submit("/orch pane top_left zsh");
  ASSERT_TRUE(shows(" top_left -> zsh")) << all();
  submit("/orch stop");
  ASSERT_TRUE(shows("Orchestrator stopped.")) << all();
  // A second stop finds nothing running and says so, which shows that the first one cleared the
  // state.
  submit("/orch stop");
  ASSERT_TRUE(shows("Orchestrator not running.")) << all();
  // The program ends before the port's lock is let go.
  literal("/exit");
  keys("Enter");
  EXPECT_TRUE(eventually([] { return testkit::loopback_port_free(48990); }, 30s));
}

}  // namespace
}  // namespace vesk::tool::ask_user
