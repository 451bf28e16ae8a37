// /commit in both front ends: the built program in a private tmux server against a scripted
// model, in a real repository. The question is on the screen before the answer is awaited, and
// the answer comes as a key in full screen and as a typed line in line mode.
#include "vesk/repl/commands/tmux_fixture.h"

namespace vesk::repl::commands {
namespace {
using namespace tmuxtest;

// Runs each test twice, with true for line mode and false for full screen. The two wrappers below
// pass that parameter to the driver, so the test bodies name no mode.
class CommitTmux : public ::testing::TestWithParam<bool>, protected TmuxDriver {
 protected:
  bool line_mode() const { return GetParam(); }
  void SetUp() override {
    // A skip in SetUp leaves out the test body but not TearDown, so close() also runs when open()
    // was never reached.
    if (!testkit::TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
    open("commit", 120, 40);
    testkit::write_file(home() / ".gitconfig", "[user]\n\temail = t@example.com\n\tname = T\n");
    // Each git call gets the private HOME and its identity; a chained one would not.
    git("init -q -b main");
    testkit::write_file(project() / "a.txt", "one\n");
    git("add a.txt");
    git("commit -qm init");
  }
  void TearDown() override { close(); }
  // Commands chained with && in cmd stay in the project directory, and the output comes back with
  // its trailing newlines.
  std::string git(const std::string& cmd) {
    return testkit::run_shell("cd " + shell_quote(project().string()) +
                              " && HOME=" + shell_quote(home().string()) + " git " + cmd);
  }
  void start() { TmuxDriver::start(line_mode()); }
  void answer(const std::string& key) { TmuxDriver::answer(line_mode(), key); }
};

TEST_P(CommitTmux, QuestionShownThenYesCommitsAndNoCancels) {
  git("add -A && echo two >> a.txt && git add a.txt");
  reply("```\nfeat: add two\n\nsecond line\n```");
  start();
  submit("/commit");
  ASSERT_TRUE(shows("Commit? [y/n]")) << all();
  ASSERT_TRUE(shows("feat: add two")) << all();
  answer("y");
  ASSERT_TRUE(shows("Committed:")) << all();
  // The code fence is gone from the message. Of the two closing newlines, one ends the body that
  // %B prints and git log adds the other after the entry.
  EXPECT_EQ(git("log -1 --format=%B"), "feat: add two\n\nsecond line\n\n");

  git("add -A && echo three >> a.txt && git add a.txt");
  const std::string before = git("rev-parse HEAD");
  reply("fix: never\n\nNot wanted.");
  submit("/commit staged");
  // The first round already put the same question on the screen, so the new subject is what tells
  // that this round's prompt has arrived.
  ASSERT_TRUE(shows("fix: never")) << all();
  answer("n");
  ASSERT_TRUE(shows("Commit cancelled.")) << all();
  EXPECT_EQ(git("rev-parse HEAD"), before);
}

TEST_P(CommitTmux, UnstagedKeepsUntrackedOutAmendRefusedPullRequestThroughGh) {
  // From here the commits go on a detached HEAD while main stays at init. The branch made further
  // down starts from that HEAD, so it is ahead of main when the pull request is asked for.
  git("checkout -q --detach");
  testkit::write_file(project() / "a.txt", "one\ntwo\n");
  testkit::write_file(project() / ".env", "SECRET=1\n");
  // A stand-in for the pull-request program: records its arguments, knows a request once made.
  const fs::path log = home() / "gh.log";
  const fs::path made = home() / "gh.made";
  // "pr view" fails until "pr create" has made the marker file, then reports number 7; this turns
  // the second round below from create to edit. "pr edit" matches no case and so succeeds without
  // output.
  testkit::write_file(home() / "bin/gh",
                      "#!/bin/sh\necho \"$@\" >> " + shell_quote(log.string()) +
                          "\ncase \"$1 $2\" in\n  'pr view') [ -f " + shell_quote(made.string()) +
                          " ] || exit 1; echo '{\"number\":7}';;\n"
                          "  'pr create') touch " +
                          shell_quote(made.string()) + "; echo https://example/pr/7;;\nesac\n");
  fs::permissions(home() / "bin/gh", fs::perms::owner_all);
  reply("```\nchore: update a\n\nKeeps a current.\n```");
  start();
  submit("/commit unstaged");
  ASSERT_TRUE(shows("Commit? [y/n]")) << all();
  answer("y");
  ASSERT_TRUE(shows("Committed:")) << all();
  EXPECT_EQ(git("status --porcelain"), "?? .env\n");
  EXPECT_EQ(git("show --name-only --format= HEAD"), "a.txt\n");

  testkit::write_file(project() / "a.txt", "one\ntwo\nthree\n");
  git("add a.txt");
  const std::string before = git("rev-parse HEAD");
  reply("```\nfix: y --amend\n\nRewrites history.\n```");
  submit("/commit staged");
  ASSERT_TRUE(shows("fix: y --amend")) << all();
  answer("y");
  ASSERT_TRUE(shows("Commit failed: commit rejected")) << all();
  EXPECT_EQ(git("rev-parse HEAD"), before);

  git("checkout -qb feature");
  // The refused commit left three in the index and the new branch keeps the index, so plain git
  // can commit it here.
  git("commit -qm three");
  for (const char* done : {"Created PR: https://example/pr/7", "Updated PR #7."}) {
    reply("TITLE: Add three\nBODY:\n\nAdds a line.");
    // On the second pass the first question is already counted, so the wait is for the count to
    // rise.
    const std::size_t asked = count("Create/update PR? [y/n]");
    submit("/commit pr");
    ASSERT_TRUE(more("Create/update PR? [y/n]", asked)) << all();
    answer("y");
    ASSERT_TRUE(shows(done)) << all();
  }
  const std::string calls = testkit::read_file(log);
  EXPECT_NE(calls.find("pr create --title Add three --body Adds a line.\n"), std::string::npos)
      << calls;
  EXPECT_NE(calls.find("pr edit 7 --title Add three --body Adds a line.\n"), std::string::npos)
      << calls;
}

INSTANTIATE_TEST_SUITE_P(FrontEnds, CommitTmux, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "LineMode" : "FullScreen"; });

}  // namespace
}  // namespace vesk::repl::commands
