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
    // Each git call gets the private HOME and its identity; a chained one would not.
    git("init -q -b main");
    testkit::write_file(project() / "a.txt", "one\n");
    git("add a.txt");
    git("commit -qm init");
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
            " && PATH=" + shell_quote((home() / "bin").string()) + ":\"$PATH\"" +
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
  std::size_t count(const std::string& text) {
    const std::string screen = all();
    std::size_t n = 0;
    for (auto at = screen.find(text); at != std::string::npos; at = screen.find(text, at + 1)) ++n;
    return n;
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

TEST_P(CommitTmux, UnstagedKeepsUntrackedOutAmendRefusedPullRequestThroughGh) {
  git("checkout -q --detach");
  testkit::write_file(project() / "a.txt", "one\ntwo\n");
  testkit::write_file(project() / ".env", "SECRET=1\n");
  // A stand-in for the pull-request program: records its arguments, knows a request once made.
  const fs::path log = home() / "gh.log";
  const fs::path made = home() / "gh.made";
  testkit::write_file(home() / "bin/gh",
                      "#!/bin/sh\necho \"$@\" >> " + shell_quote(log.string()) +
                          "\ncase \"$1 $2\" in\n  'pr view') [ -f " + shell_quote(made.string()) +
                          " ] || exit 1; echo '{\"number\":7}';;\n"
                          "  'pr create') touch " +
                          shell_quote(made.string()) + "; echo https://example/pr/7;;\nesac\n");
  fs::permissions(home() / "bin/gh", fs::perms::owner_all);
  peer_.push_reply(testkit::Reply::sse(
      testkit::anthropic_sse::text_round("```\nchore: update a\n\nKeeps a current.\n```", "m")));
  start();
  submit("/commit unstaged", "/commit unstaged");
  ASSERT_TRUE(shows("Commit? [y/n]")) << all();
  answer("y");
  ASSERT_TRUE(shows("Committed:")) << all();
  EXPECT_EQ(git("status --porcelain"), "?? .env\n");
  EXPECT_EQ(git("show --name-only --format= HEAD"), "a.txt\n");

  testkit::write_file(project() / "a.txt", "one\ntwo\nthree\n");
  git("add a.txt");
  const std::string before = git("rev-parse HEAD");
  peer_.push_reply(testkit::Reply::sse(
      testkit::anthropic_sse::text_round("```\nfix: y --amend\n\nRewrites history.\n```", "m")));
  submit("/commit staged", "/commit staged");
  ASSERT_TRUE(shows("fix: y --amend")) << all();
  answer("y");
  ASSERT_TRUE(shows("Commit failed: commit rejected")) << all();
  EXPECT_EQ(git("rev-parse HEAD"), before);

  git("checkout -qb feature");
  git("commit -qm three");
  for (const char* done : {"Created PR: https://example/pr/7", "Updated PR #7."}) {
    peer_.push_reply(testkit::Reply::sse(
        testkit::anthropic_sse::text_round("TITLE: Add three\nBODY:\n\nAdds a line.", "m")));
    const std::size_t asked = count("Create/update PR? [y/n]");
    submit("/commit pr", "/commit pr");
    ASSERT_TRUE(testkit::eventually([&] { return count("Create/update PR? [y/n]") > asked; }, 30s))
        << all();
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
