// Repository discovery from `.git` directories and `gitdir:` files.
#include "vesk/util/git_discovery.h"

#include <gtest/gtest.h>

#include "testkit/temp_home.h"

namespace vesk::util::git {
namespace {
namespace fs = std::filesystem;

TEST(GitDiscovery, FindsTheNearestDotGit) {
  testkit::TempDir dir;
  fs::path repo = dir.path() / "repo";
  fs::create_directories(repo / ".git");
  fs::create_directories(repo / "a/b");
  EXPECT_EQ(find_git_root(repo / "a/b"), repo);
  EXPECT_EQ(find_git_root(repo), repo);

  // This entry lies inside repo, so the nearer file must win over the `.git` directory above it.
  testkit::write_file(repo / "wt/.git", "gitdir: /x/main/.git/worktrees/wt\n");
  EXPECT_EQ(find_git_root(repo / "wt"), repo / "wt");
  // A malformed nearest entry ends the search with none; it does not fall back to the enclosing
  // repo.
  testkit::write_file(repo / "bad/.git", "garbage\n");
  EXPECT_EQ(find_git_root(repo / "bad"), std::nullopt);
}

}  // namespace
}  // namespace vesk::util::git
