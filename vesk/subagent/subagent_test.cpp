// Sub-agent tasks and their prompts, the folded results, and worktrees in real repositories:
// where they go, what the registry shows, and that the clean-up keeps the sub-agent's edits.
#include <gtest/gtest.h>

#include <set>

#include "testkit/scoped_env.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/subagent/spawn.h"
#include "vesk/subagent/task.h"
#include "vesk/subagent/worktree.h"
#include "vesk/util/rt/process.h"
#include "vesk/util/trash.h"

namespace vesk::subagent {
namespace {
namespace fs = std::filesystem;
using task::SubagentTask;
using task::TaskTask;

// Each row gives a task with the exact label and prompt it must produce, down to the blank lines
// between the parts.
TEST(SubagentTaskText, LabelsAndPrompts) {
  struct Case {
    SubagentTask t;
    std::string label;
    std::string prompt;
  };
  // The third and fourth rows differ only in the type. An empty type still counts as given, so the
  // label is empty and the type line stays; without a type the label falls back to the
  // description.
  const Case cases[] = {
      {{TaskTask{"Scan repo", "List files.", "explore", true}},
       "explore",
       "Subagent type: explore\n\nMode: read-only \u2014 do not modify files or run mutating "
       "commands.\n\nTask: Scan repo\n\nList files."},
      {{TaskTask{"", "Just this.", std::nullopt, false}}, "task", "Just this."},
      {{TaskTask{"Fix it", "Do.", "", false}}, "", "Subagent type: \n\nTask: Fix it\n\nDo."},
      {{TaskTask{"Fix it", "Do.", std::nullopt, false}}, "Fix it", "Task: Fix it\n\nDo."},
      {{task::ImageTask{"a.png", "What is it?"}},
       "image",
       "What is it?\n\nPlease analyze this image file: a.png"},
      {{task::CodeReviewTask{{"a.cpp", "b.h"}}},
       "code-review",
       "Review the following files for bugs, style issues, and improvements:\na.cpp\nb.h"},
      {{task::QuickTask{"hi"}}, "quick", "hi"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.label(), c.label);
    EXPECT_EQ(c.t.to_prompt(), c.prompt);
  }
  // The size is in bytes: the dash takes three in UTF-8, so 65 characters, with both newlines,
  // make 67.
  EXPECT_EQ(std::string(task::kReadOnlyLine).size(), 67u);
}

TEST(SubagentFold, NumberedBlocksAndJobNames) {
  std::vector<spawn_many::JobResult> r;
  r.emplace_back("first");
  // The error's text stands in the block just as a successful answer would; only the status
  // attribute tells them apart.
  r.emplace_back(std::unexpected(Error::cli("router: no eligible endpoint")));
  r.emplace_back("<raw & unescaped>");
  EXPECT_EQ(aggregate::fold_results(r),
            "<subagent_result index=\"1\" status=\"success\">\nfirst\n</subagent_result>\n"
            "<subagent_result index=\"2\" status=\"error\">\nrouter: no eligible endpoint\n"
            "</subagent_result>\n"
            "<subagent_result index=\"3\" status=\"success\">\n<raw & unescaped>\n"
            "</subagent_result>\n");
  // No results give an empty string, not an empty block.
  EXPECT_EQ(aggregate::fold_results({}), "");
  spawn_many::MultiSpawn job{"p", "", {TaskTask{"review", "x", std::nullopt, false}}, 600};
  // The label is the description, as no type is set. Positions count from 0 here, while the index
  // in the folded blocks counts from 1.
  EXPECT_EQ(spawn_many::job_name(job, 0), "review#0");
  EXPECT_EQ(spawn_many::job_name(job, 3), "review#3");
}

TEST(SubagentUtil, ExecutableAndWorkdir) {
  // The fallback "vesk" is a relative path, so an absolute one shows that the link to the
  // executable was read.
  EXPECT_TRUE(fs::path(spawn::util::default_vesk_bin()).is_absolute());
  EXPECT_EQ(spawn::util::workdir(), fs::current_path());
}

// A failing command is reported without ending the test, and its output is returned either way.
std::string git(const fs::path& dir, std::vector<std::string> args) {
  int status = -1;
  std::string out = testkit::git(dir, args, &status);
  EXPECT_EQ(status, 0) << "git " << args.front();
  return out;
}

// Each test gets a fresh home, which takes the worktrees and the trash, and a repository with one
// commit on main.
class Worktrees : public ::testing::Test {
 protected:
  void SetUp() override {
    git(repo_.path(), {"init", "-q", "-b", "main"});
    testkit::write_file(repo_.path() / "README", "hello\n");
    git(repo_.path(), {"add", "README"});
    git(repo_.path(), {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "i"});
    // Written after the commit and never added, so it exists in the checkout but in no commit.
    testkit::write_file(repo_.path() / "dirty.txt", "uncommitted\n");
  }
  testkit::TempHome home_;
  testkit::TempDir repo_{"subagent-repo"};
};

TEST_F(Worktrees, OutsideARepositoryNothingIsMade) {
  testkit::TempDir plain("subagent-plain");
  auto none = worktree::setup_worktree(plain.path(), "vesk");
  ASSERT_TRUE(none);
  // The outer result is a success and the inner optional is empty: being outside a repository is
  // not an error.
  EXPECT_FALSE(*none);
  auto e = worktree::register_session(plain.path(), "vesk");
  EXPECT_TRUE(e.branch.empty());
  EXPECT_EQ(e.worktree, plain.path().string());
  EXPECT_EQ(e.repo, plain.path().string());
  // The registry outlives the test, so the entry is taken out by hand.
  worktree::unregister_worktree(e.id);
}

TEST_F(Worktrees, SetupListsCleanupKeepsBranchAndWork) {
  // The trailing dot gives the root search a path that is not spelled like the root itself.
  auto a = worktree::setup_worktree(repo_.path() / ".", "/bin/vesk");
  auto b = worktree::setup_worktree(repo_.path(), "/bin/vesk");
  ASSERT_TRUE(a && *a) << (a ? "" : a.error().display());
  ASSERT_TRUE(b && *b);
  // The first star opens the result, the second the optional; the copies stay valid after the
  // entries leave the registry.
  const auto ea = **a;
  const auto eb = **b;
  // Both may be made in the same millisecond; the counter at the end of the id keeps them apart.
  EXPECT_NE(ea.id, eb.id);
  EXPECT_TRUE(ea.id.starts_with("subagent-"));
  EXPECT_EQ(ea.branch, "vesk-subagent-" + ea.id);
  EXPECT_EQ(fs::path(ea.worktree), home_.path() / ".vesk/worktrees" / ea.id);
  EXPECT_EQ(ea.status, agent::AgentPhase::Starting);
  // The checkout's uncommitted file is not in the new worktree.
  EXPECT_TRUE(fs::exists(fs::path(ea.worktree) / "README"));
  EXPECT_FALSE(fs::exists(fs::path(ea.worktree) / "dirty.txt"));
  std::set<std::string> listed;
  for (const auto& e : worktree::worktree_entries()) listed.insert(e.id);
  EXPECT_TRUE(listed.count(ea.id) && listed.count(eb.id));
  // Changes the registry's entry by id, while the copy in ea still says Starting; the loop
  // therefore reads the registry again.
  worktree::update_worktree_status(ea.id, agent::AgentPhase::Running);
  for (const auto& e : worktree::worktree_entries()) {
    if (e.id == ea.id) {
      EXPECT_EQ(e.status, agent::AgentPhase::Running);
    }
  }

  // a: the sub-agent wrote a file; b: it changed nothing
  testkit::write_file(fs::path(ea.worktree) / "new.txt", "work\n");
  // The new file is untracked, so the clean-up has to add and commit it and returns true; the
  // untouched worktree returns false.
  auto ca = worktree::cleanup_worktree(ea);
  ASSERT_TRUE(ca) << ca.error().display();
  EXPECT_TRUE(*ca);
  auto cb = worktree::cleanup_worktree(eb);
  ASSERT_TRUE(cb);
  EXPECT_FALSE(*cb);
  EXPECT_FALSE(fs::exists(ea.worktree));
  // Read from the main repository after the directory has gone: the work lives on in the branch.
  EXPECT_EQ(git(repo_.path(), {"show", ea.branch + ":new.txt"}), "work\n");
  // The unchanged worktree's branch still points to the commit of main, so no empty commit was
  // made.
  EXPECT_EQ(git(repo_.path(), {"rev-parse", eb.branch}), git(repo_.path(), {"rev-parse", "main"}));
  EXPECT_EQ(worktree::committed_line(ea), "Changes committed on branch " + ea.branch);
  // Only the main tree is left, the checkout untouched, the directories in the trash.
  const std::string list = git(repo_.path(), {"worktree", "list"});
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1) << list;
  EXPECT_FALSE(fs::exists(repo_.path() / "new.txt"));
  EXPECT_TRUE(fs::exists(repo_.path() / "dirty.txt"));
  bool trashed = false;
  // The name in the trash begins with the session id and a dot; what follows is left open.
  for (const auto& e : fs::directory_iterator(util::trash_dir())) {
    trashed |= e.path().filename().string().starts_with(ea.id + ".");
  }
  EXPECT_TRUE(trashed);
  for (const auto& e : worktree::worktree_entries()) {
    EXPECT_NE(e.id, ea.id);
    EXPECT_NE(e.id, eb.id);
  }
}

TEST_F(Worktrees, WithoutHomeTheBaseIsRelative) {
  // Hides the fixture's home for this test only; the base then starts at the current directory.
  testkit::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(worktree::worktrees_base(), fs::path(".") / ".vesk/worktrees");
}

TEST_F(Worktrees, AFailedMoveLeavesTheEntryAndTheWorktree) {
  auto a = worktree::setup_worktree(repo_.path(), "vesk");
  ASSERT_TRUE(a && *a);
  const auto e = **a;
  // A trash that is a file cannot take the directory.
  testkit::write_file(util::trash_dir(), "not a directory");
  // There is nothing to commit here, so the failure comes from the move. The clean-up stops there,
  // before the prune and before the entry is unregistered.
  auto r = worktree::cleanup_worktree(e);
  EXPECT_FALSE(r);
  EXPECT_TRUE(fs::exists(e.worktree));
  bool listed = false;
  for (const auto& x : worktree::worktree_entries()) listed |= x.id == e.id;
  EXPECT_TRUE(listed);
  // The failed clean-up left the entry in the registry shared by the whole process.
  worktree::unregister_worktree(e.id);
}

}  // namespace
}  // namespace vesk::subagent
