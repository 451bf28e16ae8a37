// /commit in both front ends: the built program in a private tmux server against a scripted
// model, in a real repository. The question is on the screen before the answer is awaited, and
// the answer comes as a key in full screen and as a typed line in line mode.
#include <gtest/gtest.h>

#include <thread>

#include "testkit/anthropic_sse.h"
#include "testkit/scripted_peer.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"

namespace vesk::repl::commands {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::shell_quote;

class CommitTmux : public ::testing::TestWithParam<bool> {
 protected:
  bool line_mode() const { return GetParam(); }
  void SetUp() override {
    if (!testkit::TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
    std::string tmpl = (testkit::outside_temp_root(QETA_BINARY_DIR) / "commit-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = fs::canonical(tmpl);
    fs::create_directories(project());
    testkit::write_file(home() / ".gitconfig", "[user]\n\temail = t@example.com\n\tname = T\n");
    git("init -q -b main && echo one > a.txt && git add a.txt && git commit -qm init");
    tmux_ = std::make_unique<testkit::TmuxServer>(home(), "vesk-commit");
    ASSERT_TRUE(tmux_->start("PS1='$ ' /bin/sh", 120, 40));
  }
  void TearDown() override {
    tmux_.reset();
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }
  fs::path home() const { return base_ / "home"; }
  fs::path project() const { return base_ / "proj"; }
  std::string git(const std::string& cmd) {
    return testkit::run_shell("cd " + shell_quote(project().string()) +
                              " && HOME=" + shell_quote(home().string()) + " git " + cmd);
  }
  void start() {
    testkit::write_file(
        home() / "v",
        "cd " + shell_quote(project().string()) +
            " && ANTHROPIC_API_KEY=k ANTHROPIC_BASE_URL=" + shell_quote(peer_.url("")) + " exec " +
            shell_quote((fs::path(QETA_BINARY_DIR) / "vesk").string()) +
            (line_mode() ? " --json" : "") + " -p anthropic -m m\n");
    submit("sh ~/v", "sh ~/v");
    ASSERT_TRUE(shows("permissions on")) << all();
  }
  void submit(const std::string& text, const std::string& seen) {
    tmux_->run("send-keys -t t -l " + shell_quote(text));
    ASSERT_TRUE(shows(seen)) << all();
    // Keys that arrive together with Enter read as a paste in full screen.
    std::this_thread::sleep_for(150ms);
    tmux_->run("send-keys -t t Enter");
  }
  // In line mode the answer is a line; in full screen the key alone answers.
  void answer(const std::string& key) {
    tmux_->run("send-keys -t t -l " + key);
    if (line_mode()) tmux_->run("send-keys -t t Enter");
  }
  std::string all() { return tmux_->run("capture-pane -p -t t -S -200"); }
  bool shows(const std::string& text) {
    return testkit::eventually([&] { return all().find(text) != std::string::npos; }, 30s);
  }

  fs::path base_;
  testkit::ScriptedPeer peer_;
  std::unique_ptr<testkit::TmuxServer> tmux_;
};

TEST_P(CommitTmux, QuestionShownThenYesCommitsAndNoCancels) {
  git("add -A && echo two >> a.txt && git add a.txt");
  peer_.push_reply(testkit::Reply::sse(
      testkit::anthropic_sse::text_round("```\nfeat: add two\n\nsecond line\n```", "m")));
  start();
  submit("/commit", "/commit");
  ASSERT_TRUE(shows("Commit? [y/n]")) << all();
  ASSERT_TRUE(shows("feat: add two")) << all();
  answer("y");
  ASSERT_TRUE(shows("Committed:")) << all();
  EXPECT_EQ(git("log -1 --format=%B"), "feat: add two\n\nsecond line\n\n");

  git("add -A && echo three >> a.txt && git add a.txt");
  const std::string before = git("rev-parse HEAD");
  peer_.push_reply(
      testkit::Reply::sse(testkit::anthropic_sse::text_round("fix: never\n\nNot wanted.", "m")));
  submit("/commit staged", "/commit staged");
  ASSERT_TRUE(shows("fix: never")) << all();
  answer("n");
  ASSERT_TRUE(shows("Commit cancelled.")) << all();
  EXPECT_EQ(git("rev-parse HEAD"), before);
}

INSTANTIATE_TEST_SUITE_P(FrontEnds, CommitTmux, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "LineMode" : "FullScreen"; });

}  // namespace
}  // namespace vesk::repl::commands
