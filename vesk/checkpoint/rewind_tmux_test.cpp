// Rewinding in the line-mode session: the built program in a private tmux server against a
// scripted model whose bash calls leave five checkpoints; /rewind lists them and puts the tree
// back to one of them after a "y", keeping what it replaced.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "testkit/anthropic_sse.h"
#include "testkit/scripted_peer.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"

namespace vesk::checkpoint {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::shell_quote;

// Runs the built binary in a tmux pane and checks a rewind from three sides: the text on the
// screen, the files in the project folder and the commits in the shadow repository. SetUp makes a
// fresh base folder with a home and a project in it and starts a shell there. Model replies are
// queued on the scripted peer before the prompt that uses them is submitted. The program runs on
// its own clock, so the steps are paced by waiting for text or files to appear.
class RewindTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
    // mkdtemp writes the final name over the X's in place, so the template has to be a writable
    // string.
    std::string tmpl = (testkit::outside_temp_root(QETA_BINARY_DIR) / "rewind-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = fs::canonical(tmpl);
    fs::create_directories(project());
    testkit::write_file(home() / ".vesk/config.toml", "[checkpoint]\nenabled = true\n");
    testkit::write_file(home() / ".gitconfig", "");
    tmux_ = std::make_unique<testkit::TmuxServer>(home(), "vesk-rewind");
    ASSERT_TRUE(tmux_->start("PS1='$ ' /bin/sh", 120, 40));
  }
  void TearDown() override {
    tmux_.reset();
    std::error_code ec;
    // The path is still empty when SetUp skipped the test, and then there is nothing to delete.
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
            " --json -p anthropic -m m --pm bypass\n");
    // The typed line shows "STATUS=$?", so a later wait for "STATUS=0" can only match what echo
    // prints after the program has ended.
    submit("sh ~/v; echo STATUS=$?", "sh ~/v");
  }
  // Types the text, waits until it shows, then presses Enter on its own.
  void submit(const std::string& text, const std::string& seen) {
    tmux_->run("send-keys -t t -l " + shell_quote(text));
    // A failed assertion here returns from submit only; the calling test runs on and fails at its
    // own next wait.
    ASSERT_TRUE(shows(seen)) << all();
    tmux_->run("send-keys -t t Enter");
  }
  // The capture includes up to 200 lines of scrollback, so text from earlier steps still matches.
  // Wait for something that has not been on the screen before.
  std::string all() { return tmux_->run("capture-pane -p -t t -S -200"); }
  bool shows(const std::string& text) {
    return testkit::eventually([&] { return all().find(text) != std::string::npos; }, 30s);
  }
  std::string shadow_git(const std::string& args) {
    const fs::path dir = home() / ".vesk/checkpoints";
    // Takes the first entry it finds, so it needs exactly one session in this home, and one that
    // has already made its repository.
    const fs::path repo = (*fs::directory_iterator(dir)).path();
    return testkit::run_shell("git --git-dir " + shell_quote(repo.string()) + " " + args);
  }
  void bash_turn(const std::vector<std::string>& commands) {
    int i = 0;
    for (const auto& c : commands) {
      // One reply carries one tool call, so n commands use n + 1 replies, the last being the
      // closing text.
      peer_.push_reply(testkit::Reply::sse(testkit::anthropic_sse::tool_round(
          "b" + std::to_string(++i), "bash", {{"command", c}}, "m")));
    }
    peer_.push_reply(
        testkit::Reply::sse(testkit::anthropic_sse::text_round("In summary, TURN-DONE.", "m")));
  }

  fs::path base_;
  testkit::ScriptedPeer peer_;
  std::unique_ptr<testkit::TmuxServer> tmux_;
};

TEST_F(RewindTmux, ListRestoreByNumberAndKeepWhatWasReplaced) {
  testkit::write_file(project() / "keep.txt", "v1\n");
  testkit::write_file(project() / "gone.txt", "deleted later\n");
  // The tree as checkpoint 2 holds it.
  const fs::path copy = base_ / "copy";
  testkit::write_file(copy / "keep.txt", "v2\n");
  testkit::write_file(copy / "gone.txt", "deleted later\n");

  // A snapshot comes before each command and records what the earlier ones left: 1 has v1, 2 has
  // v2 with gone.txt still there, 3 lacks gone.txt, 4 adds later.txt, 5 has v5. The final "true"
  // is there so that v5 gets a checkpoint.
  bash_turn(
      {"echo v2 > keep.txt", "rm gone.txt", "echo new > later.txt", "echo v5 > keep.txt", "true"});
  start();
  ASSERT_TRUE(shows("permissions on")) << all();
  submit("make the changes", "make the changes");
  ASSERT_TRUE(shows("TURN-DONE")) << all();
  ASSERT_EQ(shadow_git("log --reverse --format=%s"),
            "checkpoint-1: t0: bash\ncheckpoint-2: t0: bash\ncheckpoint-3: t0: bash\n"
            "checkpoint-4: t0: bash\ncheckpoint-5: t0: bash\n");
  // Makes the tree differ from checkpoint 5, so the rewind has to save a commit of its own.
  testkit::write_file(project() / "keep.txt", "edited after the last checkpoint\n");

  submit("/rewind", "/rewind");
  ASSERT_TRUE(shows("Checkpoints:")) << all();
  EXPECT_TRUE(shows("  #5  bash  ")) << all();
  EXPECT_TRUE(shows("  #1  bash  ")) << all();

  submit("/rewind 2", "/rewind 2");
  ASSERT_TRUE(shows("Restore workdir to checkpoint #2 (")) << all();
  ASSERT_TRUE(shows(" bash)? [y/N]:")) << all();
  tmux_->run("send-keys -t t -l y");
  tmux_->run("send-keys -t t Enter");
  ASSERT_TRUE(shows("Restoring checkpoint #2\u2026")) << all();
  ASSERT_TRUE(shows("Restored to checkpoint #2.")) << all();

  for (const char* f : {"keep.txt", "gone.txt"}) {
    EXPECT_EQ(testkit::run_shell("cmp " + shell_quote((copy / f).string()) + " " +
                                 shell_quote((project() / f).string()) + " && echo same"),
              "same\n")
        << f;
  }
  EXPECT_FALSE(fs::exists(project() / "later.txt"));
  const std::string ref = shadow_git("for-each-ref '--format=%(refname)' refs/vesk/");
  ASSERT_THAT(ref, ::testing::StartsWith("refs/vesk/pre-rewind/")) << ref;
  // The listing is one line, and its newline has to go before the name can be used.
  EXPECT_EQ(shadow_git("show " + ref.substr(0, ref.size() - 1) + ":keep.txt"),
            "edited after the last checkpoint\n");
  EXPECT_EQ(shadow_git("log --reverse --format=%s"),
            "checkpoint-1: t0: bash\ncheckpoint-2: t0: bash\n");

  // Only "y" or "Y" says yes: "yes" leaves everything as it is.
  submit("/rewind 1", "/rewind 1");
  ASSERT_TRUE(shows("Restore workdir to checkpoint #1 (")) << all();
  tmux_->run("send-keys -t t -l yes");
  tmux_->run("send-keys -t t Enter");
  ASSERT_TRUE(shows("Restore cancelled.")) << all();
  EXPECT_EQ(testkit::read_file(project() / "keep.txt"), "v2\n");

  // The next change after the rewind is checkpoint 3 again.
  testkit::write_file(project() / "keep.txt", "v3\n");
  // Two commits are left after the rewind, so the snapshot before this command, which finds v3, is
  // number 2 + 1 = 3.
  bash_turn({"echo z > z.txt"});
  submit("one more", "one more");
  ASSERT_TRUE(testkit::eventually([&] { return fs::exists(project() / "z.txt"); }, 30s)) << all();
  EXPECT_TRUE(testkit::eventually(
      [&] { return shadow_git("log -1 --format=%s") == "checkpoint-3: t1: bash\n"; }, 30s))
      << shadow_git("log --format=%s");
  tmux_->run("send-keys -t t C-d");
  EXPECT_TRUE(shows("STATUS=0")) << all();
}

}  // namespace
}  // namespace vesk::checkpoint
