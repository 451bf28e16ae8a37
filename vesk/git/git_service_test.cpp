// The git service against real git in temporary repositories, and gh through a stub on PATH
// that answers with fixture JSON and logs its arguments.
#include "vesk/git/git_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/scoped_env.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/util/rt/process.h"

namespace vesk::git {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// These tests run the git service against a throwaway repository that the fixture builds afresh
// for each test, and check results, error texts and the exact arguments passed. This helper runs
// git directly, with an identity on the command line, so that setup does not depend on the service
// under test. A test first sets PATH: the system directories alone for plain git, or the fixture's
// bin directory in front, where a wrapper logs each git call and a stub answers for gh. PATH has
// to be set before the service call it is meant to affect.
void git(const fs::path& dir, std::vector<std::string> args) {
  rt::Command cmd;
  cmd.argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.com"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.cwd = dir;
  auto r = rt::run(cmd);
  ASSERT_TRUE(r && r->status.code == 0) << (r ? r->err : "");
}

class GitServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service's own commits carry no identity on the command line, so they take it from this
    // file. The default branch is pinned because one test expects the current branch to be "main".
    testkit::write_file(home_.path() / ".gitconfig",
                        "[user]\n\tname = t\n\temail = t@example.com\n[init]\n\tdefaultBranch = "
                        "main\n");
    repo_ = dir_.path() / "repo";
    fs::create_directories(repo_ / "docs");
    git(repo_, {"init", "-q"});
    testkit::write_file(repo_ / "docs/notes.txt", "one\n");
    git(repo_, {"add", "."});
    // One commit must exist: HEAD is what worktrees branch from, and an unborn branch would have
    // no base for the diffs.
    git(repo_, {"commit", "-q", "-m", "first"});
    // Wrappers that log each argument vector, one argument per line and "--" after each call.
    bin_ = dir_.path() / "bin";
    log_ = dir_.path() / "argv.log";
    // The wrapper ends in git's absolute path. A bare "git" would find the wrapper again through
    // PATH and loop. One argument per line keeps an empty argument visible as a blank line.
    testkit::write_file(bin_ / "git",
                        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " +
                            testkit::shell_quote(log_.string()) + "\necho -- >> " +
                            testkit::shell_quote(log_.string()) + "\nexec /usr/bin/git \"$@\"\n");
    fs::permissions(bin_ / "git", fs::perms::owner_all);
  }
  // Reading also deletes the log, so each check sees just the calls made since the last one. A log
  // that was never written reads as "", which is how "nothing ran" is asserted.
  std::string take_log() {
    std::string s = fs::exists(log_) ? testkit::read_file(log_) : "";
    fs::remove(log_);
    return s;
  }
  // A later call overwrites the stub, so a test can change gh's answers midway, while gh.log keeps
  // growing across stubs. Each call is one line with its arguments joined by spaces, so argument
  // boundaries are not recorded here.
  void gh_stub(const std::string& body) {
    testkit::write_file(bin_ / "gh", "#!/bin/sh\necho \"$*\" >> " +
                                         testkit::shell_quote((dir_.path() / "gh.log").string()) +
                                         "\n" + body);
    fs::permissions(bin_ / "gh", fs::perms::owner_all);
  }

  testkit::TempHome home_;
  testkit::ScopedEnv global_{"GIT_CONFIG_GLOBAL", nullptr};
  testkit::TempDir dir_;
  fs::path repo_, bin_, log_;
  // The tests change PATH with plain setenv calls, and this member holds the value from before
  // them.
  testkit::ScopedEnv path_{"PATH", std::getenv("PATH")};
};

TEST_F(GitServiceTest, DiffsInTheRoot) {
  setenv("PATH", "/usr/bin:/bin", 1);
  // Nothing is staged yet, so an empty diff has to come back as none and not as an empty string.
  EXPECT_EQ(get_file_diff(repo_ / "docs", repo_ / "docs/notes.txt"), std::nullopt);
  EXPECT_EQ(get_working_diff(repo_), std::nullopt);
  auto svc = GitService::open(repo_ / "docs");
  ASSERT_TRUE(svc);
  auto clean = svc->diff_stat();
  ASSERT_TRUE(clean);
  EXPECT_EQ(*clean, std::nullopt);
  testkit::write_file(repo_ / "docs/notes.txt", "one\ntwo\n");
  auto stat = get_working_diff(repo_ / "docs");
  ASSERT_TRUE(stat);
  EXPECT_THAT(*stat, HasSubstr("docs/notes.txt"));
  EXPECT_THAT(*svc->diff_unstaged(), HasSubstr("+two"));
  // The leading space is the index column of git's short format: the change is in the working tree
  // and not staged. Trimming the output would lose that distinction.
  EXPECT_EQ(*svc->status(), " M docs/notes.txt\n");
  git(repo_, {"add", "docs/notes.txt"});
  auto diff = get_file_diff(repo_, repo_ / "docs/notes.txt");
  ASSERT_TRUE(diff);
  EXPECT_THAT(*diff, HasSubstr("+two"));
  EXPECT_THAT(*svc->diff_staged(), HasSubstr("+two"));

  // Opened from docs, the service finds the repository's top directory as its root and still keeps
  // the path it was given.
  EXPECT_EQ(svc->root(), repo_);
  EXPECT_EQ(svc->path(), repo_ / "docs");
  EXPECT_EQ(svc->current_branch(), "main");
  auto bad = svc->rev_parse("nosuch");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().display(), ::testing::StartsWith("git rev-parse nosuch failed: "));
  // The caller supplies the subcommand itself, and the error text repeats the whole vector after
  // "git".
  auto range = svc->diff_args({"diff", "nosuch...HEAD"});
  ASSERT_FALSE(range);
  EXPECT_THAT(range.error().display(), ::testing::StartsWith("git diff nosuch...HEAD failed: "));
  auto none = GitService::open(dir_.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "not a git repository: " + dir_.path().string());
}

TEST_F(GitServiceTest, CommitPassesOneParagraphPerLine) {
  setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
  auto svc = GitService::open(repo_);
  ASSERT_TRUE(svc);
  EXPECT_TRUE(svc->stage_paths({}));
  // The log also covers the open above, which came after PATH was switched: it did not start git
  // through the wrapper either.
  EXPECT_EQ(take_log(), "");  // an empty list runs nothing

  testkit::write_file(repo_ / "a.txt", "a\n");
  // The message has three lines, the middle one empty, so three -m arguments are expected, the
  // second of them "". Git puts a blank line between paragraphs and collapses repeated ones, so
  // the stored message equals the original. The given path is staged first, and rev-parse supplies
  // the returned id.
  auto id = svc->commit("Add a\n\nBecause it was missing.", std::vector<std::string>{"a.txt"});
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(take_log(),
            "add\na.txt\n--\ncommit\n-m\nAdd a\n-m\n\n-m\nBecause it was missing.\n--\n"
            "rev-parse\nHEAD\n--\n");
  EXPECT_EQ(testkit::run_shell("cd " + testkit::shell_quote(repo_.string()) +
                               " && /usr/bin/git log -1 --format=%B"),
            "Add a\n\nBecause it was missing.\n\n");
  // The first 40 characters are the hash without the newline that rev-parse prints, so the
  // returned id must be trimmed too.
  EXPECT_EQ(*id, testkit::run_shell("cd " + testkit::shell_quote(repo_.string()) +
                                    " && /usr/bin/git rev-parse HEAD")
                     .substr(0, 40));

  struct Refusal {
    std::string message;
    std::string error;
  } refusals[] = {
      {"fix --NO-VERIFY", "commit rejected: --no-verify and --no-gpg-sign are not allowed"},
      {"x --no-gpg-sign --amend", "commit rejected: --no-verify and --no-gpg-sign are not allowed"},
      {"Fix -iteration count", "commit rejected: interactive git flags are not allowed"},
      {"-i first", "commit rejected: interactive git flags are not allowed"},
      {"use --Interactive", "commit rejected: interactive git flags are not allowed"},
      {"then --amend it", "commit rejected: --amend is not allowed via /commit"},
      {"", "empty commit message"},
      {"  \nbody", "empty commit message"},
  };
  // The rows fix several rules: case does not matter, "-i" at a word's start is refused even
  // inside "-iteration", the --no-gpg-sign refusal is reported ahead of --amend, and a blank first
  // line counts as an empty message even when a body follows.
  for (const auto& r : refusals) {
    auto got = svc->commit(r.message);
    ASSERT_FALSE(got) << r.message;
    EXPECT_EQ(got.error().display(), r.error) << r.message;
  }
  // An empty log after all the refusals shows that validation happens before any git process
  // starts.
  EXPECT_EQ(take_log(), "");
  EXPECT_TRUE(commit::validate_commit_message("fix-id handling"));
}

TEST_F(GitServiceTest, SuggestBranchNameTable) {
  // Letters are lowercased and each run of other bytes, non-ASCII included, becomes one dash. The
  // name is cut to 48 characters after "feat/", and the cut comes last: 47 letters, a dash and "b"
  // make 49, so the "b" goes and the dash stays.
  const std::pair<std::string, std::string> cases[] = {
      {"  Add OAuth_login flow!!  ", "feat/add-oauth-login-flow"},
      {"???", "feat/change"},
      {std::string(60, 'X'), "feat/" + std::string(48, 'x')},
      {"caf\xc3\xa9 \xe2\x80\x83 2nd--try", "feat/caf-2nd-try"},
      {std::string(47, 'a') + " b", "feat/" + std::string(47, 'a') + "-"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(GitService::suggest_branch_name(in), want) << in;
}

TEST_F(GitServiceTest, WorktreeAddMakesABranch) {
  setenv("PATH", "/usr/bin:/bin", 1);
  auto svc = GitService::open(repo_);
  ASSERT_TRUE(svc);
  const fs::path wt = dir_.path() / "wt";
  ASSERT_TRUE(svc->worktree_add(wt, "feat/side"));
  EXPECT_EQ(testkit::read_file(wt / "docs/notes.txt"), "one\n");
  EXPECT_EQ(
      testkit::run_shell("git -C " + testkit::shell_quote(wt.string()) + " branch --show-current"),
      "feat/side\n");
  // The directory and the branch are both taken now, so git refuses, and the error gives the full
  // command with its exit status.
  auto again = svc->worktree_add(wt, "feat/side");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(),
            "git worktree add -b feat/side " + wt.string() + " HEAD exited with Some(255)");
  // Deleting the directory behind git's back leaves a stale worktree record, which is what prune
  // is there to clear.
  fs::remove_all(wt);
  EXPECT_TRUE(svc->worktree_prune());
  // The byte 0xff cannot occur in UTF-8, and such a path has to come back as an error.
  EXPECT_FALSE(svc->worktree_add(std::string("bad\xff"), "x"));
}

TEST_F(GitServiceTest, PullRequestCommentsFromGh) {
  setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
  // The repository name is printed with blanks around it. The api pattern matches only if the
  // service trims the name before building its path.
  gh_stub(R"(case "$*" in
  "pr view --json number,title,body,url") printf '%s\n' '{"number": 7, "title": "T", "body": "", "url": "u"}' ;;
  "pr view 7 --json comments") printf '%s\n' '{"comments": [{"author": {"login": "ann"}, "body": "two\nlines"}, {"body": 3}]}' ;;
  "repo view --json nameWithOwner -q .nameWithOwner") echo ' o/r ' ;;
  "api repos/o/r/pulls/7/comments") printf '%s\n' '[{"user": {"login": "bo"}, "path": "a.c", "line": 4, "body": "nit"}, {"path": "b.c", "body": "x"}]' ;;
  *) echo "unexpected" >&2; exit 1 ;;
esac
)");
  auto svc = GitService::open(repo_);
  ASSERT_TRUE(svc);
  auto n = svc->gh_pr_number();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 7u);
  auto b = svc->gh_pr_comments();
  ASSERT_TRUE(b) << b.error().display();
  // The second comment has no author and a numeric body: the login falls back to "?" and the body
  // to empty text, and the entry is still listed. A review comment without a line shows 0.
  EXPECT_EQ(b->issue_comments, "- @ann: two\nlines\n- @?: \n");
  EXPECT_EQ(b->review_comments, "- @bo a.c:4: nit\n- @? b.c:0: x\n");
  // The stub refuses both requests for number 9, yet the result is a success with empty texts.
  // With the number given, no lookup call is made, as the log below confirms.
  auto other = svc->gh_pr_comments(9);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->issue_comments, "");
  EXPECT_EQ(other->review_comments, "");
  auto diff = svc->gh_pr_diff(7);
  ASSERT_FALSE(diff);
  EXPECT_EQ(diff.error().display(), "gh pr diff 7 failed: unexpected\n");

  gh_stub("echo 'no pull requests found' >&2; exit 1\n");
  auto none = svc->gh_pr_number();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  // Without a pull request the bundle is empty, and the log shows just the lookup, with no comment
  // requests after it.
  auto empty = svc->gh_pr_comments();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->issue_comments + empty->review_comments, "");
  EXPECT_EQ(
      testkit::read_file(dir_.path() / "gh.log"),
      "pr view --json number,title,body,url\npr view --json number,title,body,url\n"
      "pr view 7 --json comments\n"
      "repo view --json nameWithOwner -q .nameWithOwner\napi repos/o/r/pulls/7/comments\n"
      "pr view 9 --json comments\n"
      "repo view --json nameWithOwner -q .nameWithOwner\napi repos/o/r/pulls/9/comments\n"
      "pr diff 7\npr view --json number,title,body,url\npr view --json number,title,body,url\n");

  gh_stub("echo '  https://example.com/pr/8 '\n");
  EXPECT_EQ(*svc->gh_pr_create("t", "b"), "https://example.com/pr/8");
  EXPECT_TRUE(svc->gh_pr_edit(8, "t", "b"));
  // Here gh succeeds but prints no JSON. That must be an error, unlike a refusal by gh, which
  // counts as no pull request.
  gh_stub("echo 'not json'\n");
  auto parse = svc->gh_pr_view_json();
  ASSERT_FALSE(parse);
  EXPECT_THAT(parse.error().display(), ::testing::StartsWith("gh pr view JSON parse failed: "));
  fs::remove(bin_ / "gh");
  auto missing = GitService::gh_capture(repo_, {"pr", "list"});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().display(), ::testing::StartsWith("gh pr list failed: "));
}

}  // namespace
}  // namespace vesk::git
