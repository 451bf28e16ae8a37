// Staged diff and working-tree summary against a real git repository.
#include "vesk/git/git_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/temp_home.h"
#include "vesk/util/rt/process.h"

namespace vesk::git {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;

void git(const fs::path& dir, std::vector<std::string> args) {
  rt::Command cmd;
  cmd.argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.com"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.cwd = dir;
  auto r = rt::run(cmd);
  ASSERT_TRUE(r && r->status.code == 0) << (r ? r->err : "");
}

TEST(GitService, DiffsInTheRoot) {
  testkit::TempDir dir;
  const fs::path repo = dir.path() / "repo";
  fs::create_directories(repo / "docs");
  git(repo, {"init", "-q", "-b", "main"});
  testkit::write_file(repo / "docs/notes.txt", "one\n");
  git(repo, {"add", "."});
  git(repo, {"commit", "-q", "-m", "first"});

  EXPECT_EQ(get_file_diff(repo / "docs", repo / "docs/notes.txt"), std::nullopt);
  EXPECT_EQ(get_working_diff(repo), std::nullopt);
  testkit::write_file(repo / "docs/notes.txt", "one\ntwo\n");
  auto stat = get_working_diff(repo / "docs");
  ASSERT_TRUE(stat);
  EXPECT_THAT(*stat, HasSubstr("docs/notes.txt"));
  git(repo, {"add", "docs/notes.txt"});
  // The path is relative to the directory, and git runs in the root: a file under docs/ seen
  // from the root.
  auto diff = get_file_diff(repo, repo / "docs/notes.txt");
  ASSERT_TRUE(diff);
  EXPECT_THAT(*diff, HasSubstr("+two"));

  auto svc = GitService::open(repo / "docs");
  ASSERT_TRUE(svc);
  EXPECT_EQ(svc->root(), repo);
  EXPECT_EQ(svc->current_branch(), "main");
  auto none = GitService::open(dir.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "not a git repository: " + dir.path().string());
  EXPECT_EQ(get_working_diff(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace vesk::git
