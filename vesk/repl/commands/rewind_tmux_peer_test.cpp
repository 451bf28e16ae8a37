// /rewind in both front ends: the built program in a private tmux server against a scripted
// model whose bash calls leave shadow checkpoints. The list, the question on the screen before
// its answer, "n" (and Esc in full screen) cancelling, "y" restoring the tree, and a number the
// store no longer holds.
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

class RewindFrontEnds : public ::testing::TestWithParam<bool> {
 protected:
  bool line_mode() const { return GetParam(); }
  void SetUp() override {
    if (!testkit::TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
    std::string tmpl = (testkit::outside_temp_root(QETA_BINARY_DIR) / "rewind-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = fs::canonical(tmpl);
    fs::create_directories(project());
    testkit::write_file(home() / ".vesk/config.toml", "[checkpoint]\nenabled = true\n");
    testkit::write_file(home() / ".gitconfig", "");
    tmux_ = std::make_unique<testkit::TmuxServer>(home(), "vesk-rewind");
    ASSERT_TRUE(tmux_->start("PS1='$ ' /bin/sh", 140, 45));
  }
  void TearDown() override {
    tmux_.reset();
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }
  fs::path home() const { return base_ / "home"; }
  fs::path project() const { return base_ / "proj"; }
  void start() {
    testkit::write_file(
        home() / "v",
        "cd " + shell_quote(project().string()) +
            " && ANTHROPIC_API_KEY=k ANTHROPIC_BASE_URL=" + shell_quote(peer_.url("")) + " exec " +
            shell_quote((fs::path(QETA_BINARY_DIR) / "vesk").string()) +
            (line_mode() ? " --json" : "") + " -p anthropic -m m --pm bypass\n");
    submit("sh ~/v");
    ASSERT_TRUE(shows("permissions on")) << all();
  }
  void submit(const std::string& text) {
    tmux_->run("send-keys -t t -l " + shell_quote(text));
    ASSERT_TRUE(shows(text)) << all();
    // Keys that arrive together with Enter read as a paste in full screen.
    std::this_thread::sleep_for(150ms);
    tmux_->run("send-keys -t t Enter");
  }
  // In line mode the answer is a line; in full screen the key alone answers.
  void answer(const std::string& key) {
    tmux_->run("send-keys -t t " + key);
    if (line_mode()) tmux_->run("send-keys -t t Enter");
  }
  std::size_t count(const std::string& text) {
    const std::string screen = all();
    std::size_t n = 0;
    for (auto at = screen.find(text); at != std::string::npos; at = screen.find(text, at + 1)) ++n;
    return n;
  }
  bool more(const std::string& text, std::size_t before) {
    return testkit::eventually([&] { return count(text) > before; }, 30s);
  }
  std::string all() { return tmux_->run("capture-pane -p -J -t t -S -300"); }
  bool shows(const std::string& text) {
    return testkit::eventually([&] { return all().find(text) != std::string::npos; }, 30s);
  }
  std::string keep() { return testkit::read_file(project() / "keep.txt"); }
  // Asks for checkpoint 2 and waits for the question.
  void ask_for_two() {
    const std::size_t before = count("? [y/N]:");
    submit("/rewind 2");
    ASSERT_TRUE(more("? [y/N]:", before)) << all();
    ASSERT_TRUE(shows("Restore workdir to checkpoint #2 (")) << all();
  }

  fs::path base_;
  testkit::ScriptedPeer peer_;
  std::unique_ptr<testkit::TmuxServer> tmux_;
};

TEST_P(RewindFrontEnds, ListCancelRestoreAndAMissingNumber) {
  testkit::write_file(project() / "keep.txt", "v1\n");
  int i = 0;
  for (const char* c : {"echo v2 > keep.txt", "echo v3 > keep.txt", "echo v4 > keep.txt"})
    peer_.push_reply(testkit::Reply::sse(testkit::anthropic_sse::tool_round(
        "b" + std::to_string(++i), "bash", {{"command", c}}, "m")));
  peer_.push_reply(
      testkit::Reply::sse(testkit::anthropic_sse::text_round("In summary, TURN-DONE.", "m")));
  start();
  submit("make the changes");
  ASSERT_TRUE(shows("TURN-DONE")) << all();
  ASSERT_EQ(keep(), "v4\n");

  submit("/rewind");
  ASSERT_TRUE(shows("Checkpoints:")) << all();
  EXPECT_TRUE(shows("  #3  bash  ")) << all();
  EXPECT_TRUE(shows("  #1  bash  ")) << all();

  ask_for_two();
  std::size_t cancelled = count("Restore cancelled.");
  answer("n");
  ASSERT_TRUE(more("Restore cancelled.", cancelled)) << all();
  EXPECT_EQ(keep(), "v4\n");
  if (!line_mode()) {
    ask_for_two();
    cancelled = count("Restore cancelled.");
    answer("Escape");
    ASSERT_TRUE(more("Restore cancelled.", cancelled)) << all();
    EXPECT_EQ(keep(), "v4\n");
  }

  ask_for_two();
  answer("y");
  ASSERT_TRUE(shows("Restored to checkpoint #2.")) << all();
  EXPECT_EQ(keep(), "v2\n");
  // The restore dropped the checkpoints after the one restored.
  submit("/rewind 3");
  ASSERT_TRUE(shows("checkpoint 3 not found")) << all();
  EXPECT_EQ(keep(), "v2\n");
}

INSTANTIATE_TEST_SUITE_P(FrontEnds, RewindFrontEnds, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "LineMode" : "FullScreen"; });

}  // namespace
}  // namespace vesk::repl::commands
