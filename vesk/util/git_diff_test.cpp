// Branch reading, relative paths, numstat records and git command classification.
#include "vesk/util/git_diff.h"

#include <gtest/gtest.h>

#include "testkit/temp_home.h"
#include "vesk/util/git_discovery.h"

namespace vesk::util::git {
namespace {
namespace fs = std::filesystem;

TEST(GitBranch, ReadsHeadWithoutGit) {
  testkit::TempDir dir;
  const fs::path repo = dir.path() / "repo";
  fs::create_directories(repo / "src/deep");
  testkit::write_file(repo / ".git/HEAD", "ref: refs/heads/feature/x\n");
  // The walk tries src/deep, then src, and stops at repo, where the `.git` entry exists.
  EXPECT_EQ(find_git_dir(repo / "src/deep"), repo / ".git");
  EXPECT_EQ(find_git_root(repo / "src/deep"), repo);
  EXPECT_EQ(get_branch(repo), "feature/x");

  // A bare commit id lacks the "ref: refs/heads/" prefix, which is how a detached head is told
  // apart.
  testkit::write_file(repo / ".git/HEAD", "3f786850e387550fdab836ed7e6dc881de23001b\n");
  EXPECT_EQ(get_branch(repo), std::nullopt);
  testkit::write_file(repo / ".git/HEAD", "ref: refs/tags/v1\n");
  EXPECT_EQ(get_branch(repo), std::nullopt);
  // get_branch looks only directly under the given root and does not walk up or down, so the
  // parent of repo has no branch.
  EXPECT_EQ(get_branch(dir.path()), std::nullopt);
}

TEST(GitBranch, WorktreeFileGivesItsOwnCheckout) {
  testkit::TempDir dir;
  // The carriage return must be stripped after the line is read. The directory named here is never
  // opened, so it need not exist.
  testkit::write_file(dir.path() / "wt/.git", "gitdir: ../main/.git/worktrees/wt\r\n");
  EXPECT_EQ(find_git_root(dir.path() / "wt"), dir.path() / "wt");
  // `.git` is a file there, so no branch is read.
  EXPECT_EQ(get_branch(dir.path() / "wt"), std::nullopt);
  // The line is exactly the prefix with nothing after it, which does not count as a link.
  testkit::write_file(dir.path() / "empty/.git", "gitdir: \n");
  EXPECT_EQ(find_git_root(dir.path() / "empty"), std::nullopt);
}

TEST(GitDiff, RelPathByComponents) {
  EXPECT_EQ(rel_path("a/b/c", "a/d"), fs::path("../b/c"));
  EXPECT_EQ(rel_path("/r/x", "/r/x"), fs::path());
  EXPECT_EQ(rel_path("/r/x/y.txt", "/r"), fs::path("x/y.txt"));
}

TEST(GitDiff, Numstat) {
  // Of the five lines, the "-" counts, the blank line and the "x" count are dropped. The fourth
  // loses its plus sign and carriage return but keeps the tab inside its path.
  const auto entries =
      parse_numstat("3\t1\tdocs/notes.txt\n-\t-\tlogo.png\n\n+2\t0\ta\tb.txt\r\nx\t1\tbad\n");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (NumstatEntry{"docs/notes.txt", 3, 1}));
  EXPECT_EQ(entries[1], (NumstatEntry{"a\tb.txt", 2, 0}));
}

TEST(GitDiff, GitOperation) {
  EXPECT_EQ(is_git_operation("git status"), "git");
  EXPECT_EQ(is_git_operation("gh pr list"), "gh");
  // The trailing space is part of the match, so a bare "git" is not recognised.
  EXPECT_EQ(is_git_operation("git"), std::nullopt);
  EXPECT_EQ(is_git_operation(" git status"), std::nullopt);
  EXPECT_EQ(is_git_operation("gitk"), std::nullopt);
}

}  // namespace
}  // namespace vesk::util::git
