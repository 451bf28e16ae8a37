// /rewind in both front ends: the built program in a private tmux server against a scripted
// model whose bash calls leave shadow checkpoints. The list, the question on the screen before
// its answer, "n" (and Esc in full screen) cancelling, "y" restoring the tree, and a number the
// store no longer holds; a file made by hand is named before and after the restore removes it.
#include <map>

#include "vesk/repl/commands/tmux_fixture.h"

namespace vesk::repl::commands {
namespace {
using namespace tmuxtest;
using nlohmann::json;

class RewindFrontEnds : public ::testing::TestWithParam<bool>, protected TmuxDriver {
 protected:
  bool line_mode() const { return GetParam(); }
  void SetUp() override {
    if (!testkit::TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
    open("rewind");
    testkit::write_file(home() / ".vesk/config.toml", "[checkpoint]\nenabled = true\n");
    testkit::write_file(home() / ".gitconfig", "");
  }
  void TearDown() override { close(); }
  void start() { TmuxDriver::start(line_mode(), " --pm bypass"); }
  void answer(const std::string& key) { TmuxDriver::answer(line_mode(), key); }
  std::string keep() { return testkit::read_file(project() / "keep.txt"); }
  // Asks for checkpoint 2 and waits for the question.
  void ask_for_two() {
    const std::size_t before = count("? [y/N]:");
    submit("/rewind 2");
    ASSERT_TRUE(more("? [y/N]:", before)) << all();
    ASSERT_TRUE(shows("Restore workdir to checkpoint #2 (")) << all();
  }
};

TEST_P(RewindFrontEnds, ListCancelRestoreAndAMissingNumber) {
  testkit::write_file(project() / "keep.txt", "v1\n");
  int i = 0;
  for (const char* c : {"echo v2 > keep.txt", "echo v3 > keep.txt", "echo v4 > keep.txt"})
    peer_.push_reply(testkit::Reply::sse(testkit::anthropic_sse::tool_round(
        "b" + std::to_string(++i), "bash", {{"command", c}}, "m")));
  reply("In summary, TURN-DONE.");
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

  // A file made by hand is not in the checkpoint: the question and the result name it.
  testkit::write_file(project() / "hand.txt", "made by hand\n");
  ask_for_two();
  EXPECT_TRUE(shows("This removes 1 file(s) checkpoint #2 does not have: hand.txt.")) << all();
  answer("y");
  ASSERT_TRUE(shows("Restored to checkpoint #2.")) << all();
  EXPECT_TRUE(shows("Removed 1 file(s) the checkpoint does not have: hand.txt. To get them back:"))
      << all();
  EXPECT_TRUE(shows_flowing("--git-dir=" + (home() / ".vesk/checkpoints/").string())) << all();
  EXPECT_EQ(keep(), "v2\n");
  EXPECT_FALSE(fs::exists(project() / "hand.txt"));
  // The restore dropped the checkpoints after the one restored.
  submit("/rewind 3");
  ASSERT_TRUE(shows("checkpoint 3 not found")) << all();
  EXPECT_EQ(keep(), "v2\n");
}

// Esc Esc in full screen: rewinding to a turn puts the tree back as it was when that turn began,
// also when the turn's first snapshot found nothing changed and made no checkpoint.
class RewindTurn : public ::testing::Test, protected TmuxDriver {
 protected:
  void SetUp() override {
    if (!testkit::TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
    open("rewind-turn");
    testkit::write_file(home() / ".vesk/config.toml", "[checkpoint]\nenabled = true\n");
    testkit::write_file(home() / ".gitconfig", "");
  }
  void TearDown() override { close(); }
  // Every file of the project with its bytes.
  std::map<std::string, std::string> tree() {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(project())) {
      if (e.is_regular_file())
        files[fs::relative(e.path(), project()).string()] = testkit::read_file(e.path());
    }
    return files;
  }
  void turn(const std::string& prompt, const std::vector<std::pair<std::string, json>>& calls,
            const std::string& done) {
    int i = 0;
    for (const auto& [name, input] : calls) {
      peer_.push_reply(testkit::Reply::sse(testkit::anthropic_sse::tool_round(
          prompt.substr(0, 2) + std::to_string(++i), name, input, "m")));
    }
    reply("In summary, " + done + ".");
    submit(prompt);
    ASSERT_TRUE(shows(done)) << all();
  }
};

TEST_F(RewindTurn, EscEscPutsBackTheTreeTheChosenTurnBeganWith) {
  testkit::write_file(project() / "calc.py", "def add(a, b):\n    return a - b\n");
  TmuxDriver::start(false, " --pm bypass");
  turn("fix add",
       {{"edit", {{"path", "calc.py"}, {"old_str", "a - b"}, {"new_str", "a + b"}}},
        {"bash", {{"command", "cat calc.py"}}}},
       "FIRST-DONE");
  const auto before_second = tree();
  ASSERT_EQ(before_second.at("calc.py"), "def add(a, b):\n    return a + b\n");
  turn(
      "add a test",
      {{"write",
        {{"path", "test_calc.py"}, {"content", "from calc import add\n\nassert add(2, 3) == 5\n"}}},
       {"bash", {{"command", "cat test_calc.py"}}}},
      "SECOND-DONE");
  turn("one more file", {{"write", {{"path", "third.txt"}, {"content", "3\n"}}}}, "THIRD-DONE");
  ASSERT_TRUE(fs::exists(project() / "test_calc.py"));
  ASSERT_TRUE(fs::exists(project() / "third.txt"));

  // Each try waits out the double-press window first; on a loaded machine two keys sent
  // together can arrive apart, and the next try repeats.
  bool opened = false;
  for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
    std::this_thread::sleep_for(1s);
    tmux_->run("send-keys -t t Escape");
    tmux_->run("send-keys -t t Escape");
    opened = testkit::eventually(
        [&] { return all().find("Rewind Conversation") != std::string::npos; }, 5s);
  }
  ASSERT_TRUE(opened) << all();
  // The last prompt is selected; one up is the second.
  tmux_->run("send-keys -t t Up");
  std::this_thread::sleep_for(200ms);
  tmux_->run("send-keys -t t Enter");
  ASSERT_TRUE(shows("working tree restored for turn 1")) << all();
  EXPECT_EQ(tree(), before_second);
}

INSTANTIATE_TEST_SUITE_P(FrontEnds, RewindFrontEnds, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "LineMode" : "FullScreen"; });

}  // namespace
}  // namespace vesk::repl::commands
