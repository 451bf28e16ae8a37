// Shadow checkpoints against real git: the settings files, snapshot numbering, listing,
// restoring by number and turn, and snapshots under a hostile git configuration.
#include "vesk/checkpoint/shadow.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "testkit/scoped_env.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/checkpoint/git_ops.h"

namespace vesk::checkpoint {
namespace {
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testkit::read_file;
using testkit::write_file;

// Runs ShadowCheckpoint and the git helpers beneath it against the installed git, with a home and
// a work tree made for each test. The usual path is to open a session with make, write files, call
// snap, and then compare the listing, the repository or the tree with what is expected. Global git
// settings come from a file in the test's home and system settings are off, so the machine's own
// configuration has no say. Repositories are kept by session id: the same id opens the earlier
// history again, a new id starts an empty one.
class ShadowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(home_.path() / "gitconfig", "");
    work_ = tree_.path() / "work";
    fs::create_directories(work_);
  }
  std::string git(const fs::path& git_dir, const std::string& args) {
    // Only the repository is named, not a work tree, so this suits commands that read commits,
    // trees and refs.
    return testkit::run_shell("git --git-dir " + testkit::shell_quote(git_dir.string()) + " " +
                              args);
  }
  std::vector<std::string> subjects(const ShadowCheckpoint& cp) {
    std::vector<std::string> out;
    auto l = cp.list();
    EXPECT_TRUE(l) << l.error().display();
    if (!l) return out;
    // 99 stands for an entry without a turn, so no test here should use it as a real turn.
    for (const auto& e : *l)
      out.push_back(fmt::format("{}:{}:{}", e.number, e.turn ? *e.turn : 99, e.label));
    return out;
  }
  ShadowCheckpoint make(const std::string& sid = "s1") {
    auto cp = ShadowCheckpoint::init(sid, work_);
    EXPECT_TRUE(cp) << cp.error().display();
    return std::move(*cp);
  }

  testkit::TempHome home_;
  // Needs home_ to be built first, so the order of these members matters. On the way out the
  // variables are put back before the folder goes.
  testkit::ScopedEnv global_{"GIT_CONFIG_GLOBAL", (home_.path() / "gitconfig").c_str()};
  testkit::ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
  testkit::TempDir tree_;
  fs::path work_;
};

TEST_F(ShadowTest, SettingsFilesWrittenWhenMissingAndReadBack) {
  // The first load finds no file, returns the defaults and writes them; the second one below reads
  // that file and must give the same list.
  auto tools = git_ops::rewind::load_mutating_tools();
  ASSERT_TRUE(tools);
  EXPECT_THAT(*tools, ElementsAre("write", "edit", "bash", "multi_edit", "apply_patch"));
  EXPECT_EQ(read_file(home_.path() / ".vesk/checkpoint-tools.toml"),
            "tools = [\"write\", \"edit\", \"bash\", \"multi_edit\", \"apply_patch\"]\n");
  auto again = git_ops::rewind::load_mutating_tools();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *tools);
  auto cp = make();
  EXPECT_EQ(read_file(home_.path() / ".vesk/rewind-ignore.toml"),
            "patterns = [\"target/\", \"node_modules/\", \".git/\", \"*.log\", \".DS_Store\"]\n");
  // The patterns follow a heading line in their original order, one to a line, in the file from
  // which git takes a repository's private exclusions.
  EXPECT_EQ(read_file(cp.git_dir() / "info/exclude"),
            "# vesk rewind-ignore (from ~/.vesk/rewind-ignore.toml)\ntarget/\nnode_modules/\n"
            ".git/\n*.log\n.DS_Store\n");
  EXPECT_EQ(cp.git_dir(), home_.path() / ".vesk/checkpoints/s1");
  EXPECT_TRUE(cp.is_mutating("edit"));
  EXPECT_FALSE(cp.is_mutating("notebook_edit"));
  // Names are compared with case, so "Edit" is not "edit".
  EXPECT_FALSE(cp.is_mutating("Edit"));
}

// One text goes into both settings files, and each reader picks out its own key. A missing key or
// a value that is no list gives an empty list, not an error. Inside a list, items that are no
// strings are dropped, while duplicates and empty strings stay: "a", "", true, "a" ends up as a, a
// blank line and a.
TEST_F(ShadowTest, SettingsFileContentsTable) {
  struct Case {
    std::string text;
    std::vector<std::string> tools;
    std::string exclude_tail;
  } cases[] = {
      {"", {}, ""},
      {"tools = \"write\"\npatterns = 3\n", {}, ""},
      {"tools = [\"write\", 3, \"Edit\", \"write\", \"\"]\npatterns = [\"a\", \"\", true, \"a\"]\n"
       "other = 1\n",
       {"write", "Edit", "write", ""},
       "a\n\na\n"},
  };
  for (const auto& c : cases) {
    write_file(home_.path() / ".vesk/checkpoint-tools.toml", c.text);
    write_file(home_.path() / ".vesk/rewind-ignore.toml", c.text);
    // Every round opens session s1 again, so this also checks that the exclusions are replaced and
    // not added to.
    auto cp = make();
    EXPECT_EQ(cp.mutating_tools(), c.tools) << c.text;
    EXPECT_FALSE(cp.is_mutating("edit"));
    EXPECT_EQ(read_file(cp.git_dir() / "info/exclude"),
              "# vesk rewind-ignore (from ~/.vesk/rewind-ignore.toml)\n" + c.exclude_tail);
  }
  // Text that is not valid TOML is an error, unlike a value of the wrong type. The ignore file is
  // still valid here, so init gets as far as the tool list.
  write_file(home_.path() / ".vesk/checkpoint-tools.toml", "tools = [\n");
  auto bad = ShadowCheckpoint::init("s2", work_);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().display(),
              ::testing::StartsWith("failed to parse checkpoint-tools.toml: "));
  // Both files are broken now, and the ignore file is the one reported because init applies the
  // exclusions before it loads the tools.
  write_file(home_.path() / ".vesk/rewind-ignore.toml", "patterns = [\n");
  bad = ShadowCheckpoint::init("s2", work_);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().display(), ::testing::StartsWith("failed to parse rewind-ignore.toml: "));
}

// Number 0 is the sign for "not a checkpoint". It results when the colon or the digits are
// missing, and for a literal 0. A second part that is not "t" and a number belongs to the label,
// so "tx: edit" stays whole with no turn.
TEST_F(ShadowTest, SubjectParsingTable) {
  struct Case {
    std::string subject;
    std::uint64_t number;
    std::optional<std::uint64_t> turn;
    std::string label;
  } cases[] = {
      {"checkpoint-7: manual note", 7, std::nullopt, "manual note"},
      {"checkpoint-7: t2: edit", 7, 2, "edit"},
      {"checkpoint-7: t2: a|b: c", 7, 2, "a|b: c"},
      {"checkpoint-+7: tx: edit", 7, std::nullopt, "tx: edit"},
      {"checkpoint-7", 0, std::nullopt, "checkpoint-7"},
      {"checkpoint-0: t1: x", 0, std::nullopt, "x"},
      {"checkpoint-: t1: x", 0, std::nullopt, "checkpoint-: t1: x"},
      {"checkpoint-x: t1: y", 0, std::nullopt, "checkpoint-x: t1: y"},
      {"", 0, std::nullopt, ""},
      {"pre-rewind", 0, std::nullopt, "pre-rewind"},
  };
  for (const auto& c : cases) {
    auto s = git_ops::command::parse_checkpoint_subject(c.subject);
    EXPECT_EQ(s.number, c.number) << c.subject;
    // list drops such subjects, so their turn and label are left open.
    if (s.number == 0) continue;
    EXPECT_EQ(s.turn, c.turn) << c.subject;
    EXPECT_EQ(s.label, c.label) << c.subject;
  }
}

TEST_F(ShadowTest, SnapshotsNumberOnlyRealChangesAndSkipTheProjectRepository) {
  // The work tree is a project repository of its own: it must not notice the snapshots.
  testkit::run_shell("cd " + testkit::shell_quote(work_.string()) +
                     " && git init -q -b main && git -c user.name=t -c user.email=t@e commit -q "
                     "--allow-empty -m base");
  const std::string before_status =
      testkit::run_shell("cd " + testkit::shell_quote(work_.string()) + " && git status --short");
  // The list of object files, taken again at the end, shows that no snapshot stored anything in
  // the project's own repository.
  const std::string before_objects = testkit::run_shell(
      "find " + testkit::shell_quote((work_ / ".git/objects").string()) + " -type f | sort");

  auto cp = make();
  write_file(work_ / "a.txt", "one\n");
  ASSERT_TRUE(cp.snap("edit", 0));
  ASSERT_TRUE(cp.snap("bash", 0));  // nothing changed since: no commit
  write_file(work_ / "b.txt", "two\n");
  // Matches the default pattern "*.log", so it must not turn up in a checkpoint.
  write_file(work_ / "skip.log", "ignored\n");
  ASSERT_TRUE(cp.snap("x|y", 0));
  write_file(work_ / "a.txt", "one more\n");
  // The turn jumps from 0 to 3, yet the number goes from 2 to 3: numbers follow commits, not
  // turns.
  ASSERT_TRUE(cp.snap("write", 3));
  EXPECT_THAT(subjects(cp), ElementsAre("1:0:edit", "2:0:x|y", "3:3:write"));
  // Skipping three commits leaves none, so the unchanged snapshot above made no commit.
  EXPECT_EQ(git(cp.git_dir(), "log -1 --format=%s --skip=3 --reverse HEAD"), "");
  EXPECT_EQ(git(cp.git_dir(), "log --reverse --format=%s"),
            "checkpoint-1: t0: edit\ncheckpoint-2: t0: x|y\ncheckpoint-3: t3: write\n");
  // b.txt is in this commit's tree but did not change, so only a.txt is named.
  EXPECT_EQ(git(cp.git_dir(), "show HEAD --name-only --format="), "a.txt\n");
  EXPECT_THAT(git(cp.git_dir(), "ls-tree -r --name-only HEAD"), ::testing::Not(HasSubstr("log")));

  // A commit made by hand that is no checkpoint is counted by git but not listed.
  write_file(work_ / "c.txt", "3\n");
  testkit::run_shell("cd " + testkit::shell_quote(work_.string()) +
                     " && GIT_DIR=" + testkit::shell_quote(cp.git_dir().string()) +
                     " git -c user.name=t -c user.email=t@e commit -qam hand");
  EXPECT_THAT(subjects(cp), ElementsAre("1:0:edit", "2:0:x|y", "3:3:write"));

  // The project sees the files the test wrote as untracked and nothing else, so staging went to
  // the shadow index and not to its own.
  EXPECT_EQ(
      testkit::run_shell("cd " + testkit::shell_quote(work_.string()) + " && git status --short"),
      before_status + "?? a.txt\n?? b.txt\n?? c.txt\n?? skip.log\n");
  EXPECT_EQ(testkit::run_shell("find " + testkit::shell_quote((work_ / ".git/objects").string()) +
                               " -type f | sort"),
            before_objects);
}

TEST_F(ShadowTest, ReinitReusesTheRepositoryAndRewritesTheExclusions) {
  auto cp = make();
  write_file(work_ / "a.txt", "1\n");
  ASSERT_TRUE(cp.snap("edit", 0));
  // Stands in for an exclusion file left from an earlier start; the next init must overwrite it.
  write_file(cp.git_dir() / "info/exclude", "stale\n");
  write_file(home_.path() / ".vesk/rewind-ignore.toml", "patterns = [\"new/\"]\n");
  auto again = make();
  // The same session id finds the earlier checkpoint again.
  EXPECT_THAT(subjects(again), ElementsAre("1:0:edit"));
  EXPECT_EQ(read_file(cp.git_dir() / "info/exclude"),
            "# vesk rewind-ignore (from ~/.vesk/rewind-ignore.toml)\nnew/\n");
}

TEST_F(ShadowTest, HomeInsideTheWorkTreeIsNeverRecorded) {
  // A session started in the home directory itself.
  work_ = home_.path();
  auto cp = make();
  write_file(home_.path() / "notes.txt", "n\n");
  // None of the default patterns matches this name, so only the exclusion of the .vesk folder can
  // keep it out.
  write_file(home_.path() / ".vesk/logs/s1.jsonl", "{}\n");
  ASSERT_TRUE(cp.snap("edit", 0));
  EXPECT_EQ(git(cp.git_dir(), "ls-tree -r --name-only HEAD"), "gitconfig\nnotes.txt\n");
  // The leading slash ties the pattern to the top of the work tree.
  EXPECT_THAT(read_file(cp.git_dir() / "info/exclude"), ::testing::EndsWith("\n/.vesk/\n"));
}

TEST_F(ShadowTest, SnapshotsIgnoreIdentitySigningAndHooksOfTheUser) {
  write_file(home_.path() / "hooks/pre-commit", "#!/bin/sh\nexit 1\n");
  fs::permissions(home_.path() / "hooks/pre-commit", fs::perms::owner_all);
  // Each of these settings alone would make a plain commit fail: no identity may be guessed,
  // signing runs a program that fails, and the hook exits with 1. A snapshot has to get past all
  // three.
  write_file(home_.path() / "gitconfig",
             "[user]\n\tuseConfigOnly = true\n[commit]\n\tgpgsign = true\n[core]\n\thooksPath = " +
                 (home_.path() / "hooks").string() + "\n[gpg]\n\tprogram = /bin/false\n");
  // Git can also take an address from this variable, so it must be unset for the missing identity
  // to count.
  testkit::ScopedEnv no_email("EMAIL", nullptr);
  auto cp = make();
  write_file(work_ / "a.txt", "1\n");
  auto r = cp.snap("edit", 0);
  ASSERT_TRUE(r) << r.error().display();
  write_file(work_ / "a.txt", "2\n");
  ASSERT_TRUE(cp.snap("edit", 0));
  EXPECT_THAT(subjects(cp), ElementsAre("1:0:edit", "2:0:edit"));
  auto after = cp.restore(1, work_);
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(read_file(work_ / "a.txt"), "1\n");
}

TEST_F(ShadowTest, RestoreByNumberKeepsWhatItLeaves) {
  auto cp = make();
  write_file(work_ / "keep.txt", "v1\n");
  write_file(work_ / "gone.txt", "deleted later\n");
  ASSERT_TRUE(cp.snap("write", 0));  // 1
  write_file(work_ / "keep.txt", "v2\n");
  ASSERT_TRUE(cp.snap("edit", 1));  // 2
  const fs::path copy = tree_.path() / "copy";
  // The reference for the later comparison, taken while the tree equals checkpoint 2 and kept
  // outside the work tree so that no snapshot records it.
  fs::copy(work_, copy, fs::copy_options::recursive);
  fs::remove(work_ / "gone.txt");
  ASSERT_TRUE(cp.snap("bash", 1));  // 3
  write_file(work_ / "later.txt", "new\n");
  ASSERT_TRUE(cp.snap("write", 2));  // 4
  write_file(work_ / "keep.txt", "v5\n");
  ASSERT_TRUE(cp.snap("edit", 2));  // 5
  // Belongs to no checkpoint, so only the saving step of restore can preserve it.
  write_file(work_ / "keep.txt", "after the last checkpoint\n");

  // The number is looked up before anything else happens, so the unsaved edit is still there
  // afterwards.
  auto missing = cp.restore(9, work_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "checkpoint 9 not found");
  EXPECT_EQ(read_file(work_ / "keep.txt"), "after the last checkpoint\n");

  auto r = cp.restore(2, work_);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(
      testkit::run_shell("cmp " + testkit::shell_quote((copy / "keep.txt").string()) + " " +
                         testkit::shell_quote((work_ / "keep.txt").string()) + " && cmp " +
                         testkit::shell_quote((copy / "gone.txt").string()) + " " +
                         testkit::shell_quote((work_ / "gone.txt").string()) + " && echo same"),
      "same\n");
  EXPECT_FALSE(fs::exists(work_ / "later.txt"));
  // The listing starts from HEAD, which is now checkpoint 2, so 3 to 5 are gone from it.
  EXPECT_THAT(subjects(cp), ElementsAre("1:0:write", "2:1:edit"));

  // The edit made after checkpoint 5, and checkpoint 5 itself, are kept under the rewind's ref.
  const std::string ref = git(cp.git_dir(), "for-each-ref '--format=%(refname)' refs/vesk/");
  ASSERT_THAT(ref, ::testing::StartsWith("refs/vesk/pre-rewind/"));
  const std::string name = ref.substr(0, ref.size() - 1);
  EXPECT_EQ(git(cp.git_dir(), "show " + name + ":keep.txt"), "after the last checkpoint\n");
  // The saved commit sits on top of the old HEAD, so its parent is checkpoint 5, and through that
  // 3 and 4 can be reached too.
  EXPECT_EQ(git(cp.git_dir(), "log --format=%s -1 " + name + "~1"), "checkpoint-5: t2: edit\n");

  write_file(work_ / "next.txt", "n\n");
  ASSERT_TRUE(cp.snap("edit", 3));
  // Two commits remain in the chain, so the next one is number 3 again, now with another turn and
  // label.
  EXPECT_THAT(subjects(cp), ElementsAre("1:0:write", "2:1:edit", "3:3:edit"));
}

// A file made by hand after the checkpoint is deleted by the restore: it is named before and
// after, and the command the note gives brings it back.
TEST_F(ShadowTest, RestoreNamesTheFilesItRemovesAndHowToGetThemBack) {
  auto cp = make();
  write_file(work_ / "tracked.txt", "1\n");
  ASSERT_TRUE(cp.snap("write", 0));  // 1
  write_file(work_ / "tracked.txt", "2\n");
  // The folder, the spaces and the apostrophe put the quoting in the note's command to the test.
  write_file(work_ / "by hand/notes it's.md", "mine\n");
  write_file(work_ / "later.txt", "agent\n");
  ASSERT_TRUE(cp.snap("write", 1));  // 2
  // Never in a checkpoint: only the staging done by the preview and the restore can find it.
  write_file(work_ / "hand.txt", "made by hand\n");

  auto before = cp.files_removed_by(1, work_);
  ASSERT_TRUE(before) << before.error().display();
  // Compared with checkpoint 1 all three files are extra, in git's path order. Checkpoint 2
  // already holds two of them, so there only hand.txt is left.
  EXPECT_THAT(*before, ElementsAre("by hand/notes it's.md", "hand.txt", "later.txt"));
  EXPECT_TRUE(cp.files_removed_by(2, work_).value() == std::vector<std::string>{"hand.txt"});
  EXPECT_EQ(read_file(work_ / "hand.txt"), "made by hand\n");  // asking changes nothing

  auto r = cp.restore(1, work_);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->removed, *before);
  EXPECT_FALSE(fs::exists(work_ / "hand.txt"));
  ASSERT_THAT(r->kept_ref, ::testing::StartsWith("refs/vesk/pre-rewind/"));
  const std::string note = cp.removed_note(*r, work_);
  const std::string prefix =
      "Removed 3 file(s) the checkpoint does not have: by hand/notes it's.md, "
      "hand.txt, later.txt. To get them back: ";
  ASSERT_THAT(note, ::testing::StartsWith(prefix));
  // Runs the rest of the note just as a user would paste it, so any quoting mistake shows up in
  // the checks below.
  testkit::run_shell(note.substr(prefix.size()));
  EXPECT_EQ(read_file(work_ / "hand.txt"), "made by hand\n");
  EXPECT_EQ(read_file(work_ / "by hand/notes it's.md"), "mine\n");
  // Still the restored content: the command names the removed files only and does not bring the
  // saved tree back as a whole.
  EXPECT_EQ(read_file(work_ / "tracked.txt"), "1\n");
  // Nothing removed, nothing to say.
  EXPECT_EQ(cp.removed_note({{}, r->kept_ref}, work_), "");
}

// The newest checkpoint at or before the turn wins. Turn 2 falls in a gap and goes back to turn 1,
// to the later of its two checkpoints where there are two; when every checkpoint is newer, the
// result is an error.
TEST_F(ShadowTest, RestoreForTurnTable) {
  struct Case {
    std::vector<std::uint64_t> turns;
    std::uint64_t turn;
    std::string want;  // the content restored, or the error
  } cases[] = {
      {{0, 1, 3}, 2, "turn 1"},
      {{0, 1, 1, 3}, 2, "turn 1 again"},
      {{3, 4}, 2, "no checkpoint found for turn 2"},
      {{0}, 0, "turn 0"},
  };
  int sid = 0;
  for (const auto& c : cases) {
    // A new session per case gives an empty history. The work tree is shared, but f.txt is
    // rewritten before the first snapshot.
    auto cp = make("t" + std::to_string(++sid));
    std::map<std::uint64_t, int> seen;
    for (std::uint64_t t : c.turns) {
      // A repeated turn has to write different text, or its snapshot would find no change and make
      // no checkpoint.
      write_file(work_ / "f.txt",
                 seen[t]++ ? fmt::format("turn {} again", t) : fmt::format("turn {}", t));
      ASSERT_TRUE(cp.snap("edit", t));
    }
    auto r = cp.restore_for_turn(c.turn, work_);
    if (r) {
      EXPECT_EQ(read_file(work_ / "f.txt"), c.want);
    } else {
      EXPECT_EQ(r.error().display(), c.want);
    }
  }
}

// The tree as it was when a turn began, whether its first snapshot made a checkpoint or found
// nothing changed. Each step writes its file after its snapshots, as a tool call does.
TEST_F(ShadowTest, RestoreTurnStartPutsBackTheTreeTheTurnBeganWith) {
  struct Step {
    std::uint64_t turn;
    std::vector<std::string> snaps;
    std::string file;
  };
  // The snapshots of a step run before its file is written, so a file first shows up in a later
  // snapshot. test_calc.py, written in turn 1, is found by that turn's next call, while third.txt
  // waits until turn 4 because turn 3 takes no snapshot.
  const std::vector<Step> session = {
      {0, {"edit"}, "a.txt"},               // checkpoint 1: orig.txt
      {0, {"bash"}, ""},                    // checkpoint 2: and a.txt
      {1, {"write"}, "test_calc.py"},       // unchanged: turn 1 began at checkpoint 2
      {1, {"bash"}, ""},                    // checkpoint 3: and test_calc.py
      {2, {"write", "bash"}, "third.txt"},  // unchanged twice: turn 2 began at checkpoint 3
      {4, {"write"}, "fifth.txt"},          // turn 3 snapped nothing; checkpoint 4: and third.txt
  };
  // Plays the session in a fresh tree; every file holds its own name and turn.
  int sid = 0;
  auto play = [&]() {
    // Files left by the previous case would otherwise be part of the first checkpoint.
    fs::remove_all(work_);
    fs::create_directories(work_);
    write_file(work_ / "orig.txt", "orig.txt 0");
    auto cp = make("r" + std::to_string(++sid));
    for (const Step& t : session) {
      for (const auto& label : t.snaps) EXPECT_TRUE(cp.snap(label, t.turn));
      if (!t.file.empty()) write_file(work_ / t.file, t.file + " " + std::to_string(t.turn));
    }
    EXPECT_THAT(subjects(cp), ElementsAre("1:0:edit", "2:0:bash", "3:1:bash", "4:4:write"));
    return cp;
  };
  auto tree = [&]() {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(work_))
      files.push_back(e.path().filename().string() + "=" + read_file(e.path()));
    // A directory is read in no fixed order, so the names are sorted before they are compared.
    std::sort(files.begin(), files.end());
    return files;
  };
  using V = std::vector<std::string>;
  // Turns 0 and 4 are found through their own checkpoints, 1 and 4 respectively. Turns 1 and 2 are
  // found through their recorded starts, at 2 and 3. Turn 3 has neither and falls through to turn
  // 4, which is why both expect the same files.
  struct Case {
    std::uint64_t turn;
    V files;  // the tree after the rewind
  } cases[] = {
      {0, {"orig.txt=orig.txt 0"}},
      {1, {"a.txt=a.txt 0", "orig.txt=orig.txt 0"}},
      {2, {"a.txt=a.txt 0", "orig.txt=orig.txt 0", "test_calc.py=test_calc.py 1"}},
      {3,
       {"a.txt=a.txt 0", "orig.txt=orig.txt 0", "test_calc.py=test_calc.py 1",
        "third.txt=third.txt 2"}},
      {4,
       {"a.txt=a.txt 0", "orig.txt=orig.txt 0", "test_calc.py=test_calc.py 1",
        "third.txt=third.txt 2"}},
      // Nothing snapped since turn 5 began: the tree stays.
      {5,
       {"a.txt=a.txt 0", "fifth.txt=fifth.txt 4", "orig.txt=orig.txt 0",
        "test_calc.py=test_calc.py 1", "third.txt=third.txt 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.turn);
    auto cp = play();
    auto r = cp.restore_turn_start(c.turn, work_);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(tree(), c.files);
  }
  // The starts of the undone turns go with them: turn 2 begun again, after an edit of the
  // user's, begins with that edit, not where the undone turn 2 began.
  auto cp = play();
  // Goes back to checkpoint 3 and deletes the start recorded for turn 2. If that ref stayed, it
  // would win over the new checkpoint in the second rewind, and user.txt would be lost from the
  // tree.
  ASSERT_TRUE(cp.restore_turn_start(2, work_));
  write_file(work_ / "user.txt", "mine");
  // The user's file makes this a change, so turn 2 now begins with a checkpoint of its own, number
  // 4.
  ASSERT_TRUE(cp.snap("write", 2));
  write_file(work_ / "b.txt", "b");
  ASSERT_TRUE(cp.snap("bash", 2));
  // Picks 4 over 5, the one that already has b.txt, since it is the earlier of the turn's two.
  ASSERT_TRUE(cp.restore_turn_start(2, work_));
  EXPECT_EQ(tree(), (V{"a.txt=a.txt 0", "orig.txt=orig.txt 0", "test_calc.py=test_calc.py 1",
                       "user.txt=mine"}));
}

// The shadow repository is a copy of the whole tree, secrets included: under a permissive
// umask, nothing in it is readable by another account, through snapshots and restores, and a
// repository an earlier version made open to others is closed at the next start.
TEST_F(ShadowTest, TheRepositoryIsTheOwnersAlone) {
  // With this umask git would normally create files that others can read, so a pass cannot come
  // from a strict setting on the machine.
  const mode_t mask = ::umask(022);
  const fs::path dir = home_.path() / ".vesk/checkpoints";
  auto open_to_others = [&]() {
    // "/077" matches when any of the bits for group or others is set, so an empty result means
    // that none is set anywhere below the folder.
    return testkit::run_shell("find " + testkit::shell_quote(dir.string()) + " -perm /077");
  };
  write_file(work_ / ".env", "SECRET=1\n");
  auto cp = make("private");
  ASSERT_TRUE(cp.snap("write", 0));
  write_file(work_ / "a.txt", "a");
  ASSERT_TRUE(cp.snap("bash", 1));
  // Nothing changed, so this writes a turn-start ref and not a commit, which puts the ref files
  // under the same check.
  ASSERT_TRUE(cp.snap("bash", 2));
  ASSERT_TRUE(cp.restore_turn_start(1, work_));
  ASSERT_TRUE(cp.restore(1, work_));
  EXPECT_EQ(open_to_others(), "");
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::mask, fs::perms::owner_all);

  // An earlier version's repository: git's own modes under the umask, in open folders.
  const fs::path old = dir / "old";
  fs::create_directories(old);
  ::chmod(dir.c_str(), 0755);
  // Built with plain git, so that its files have ordinary modes and its history already holds a
  // checkpoint.
  testkit::run_shell("GIT_DIR=" + testkit::shell_quote(old.string()) + " git init -q --bare && " +
                     "GIT_DIR=" + testkit::shell_quote(old.string()) +
                     " GIT_WORK_TREE=" + testkit::shell_quote(work_.string()) +
                     " git -c user.name=t -c user.email=t@e commit -q --allow-empty -m "
                     "'checkpoint-1: t0: edit'");
  // Makes sure the setup really is open; otherwise the last check would pass without any closing
  // having happened.
  ASSERT_NE(open_to_others(), "");
  auto again = make("old");
  write_file(work_ / "b.txt", "b");
  ASSERT_TRUE(again.snap("write", 1));
  // The old checkpoint is still listed and numbering goes on from it, so closing the folders kept
  // the history.
  EXPECT_THAT(subjects(again), ElementsAre("1:0:edit", "2:1:write"));
  EXPECT_EQ(open_to_others(), "");
  ::umask(mask);
}

TEST_F(ShadowTest, FailingGitCommandQuotesItsArguments) {
  const fs::path gd = tree_.path() / "nogit";
  // The repository does not exist, so git fails with its fatal status 128. The argument holds a
  // quote and a backslash, which must both appear escaped in the message.
  auto r = git_ops::command::run_git(gd, work_, {"checkout", "no\"such\\ref"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "git [\"checkout\", \"no\\\"such\\\\ref\"] failed with Some(128)");
  auto n = git_ops::command::commit_count(gd, work_);
  ASSERT_TRUE(n);
  // Where git cannot count, the answer is 0 and not an error; a first snapshot therefore becomes
  // checkpoint 1.
  EXPECT_EQ(*n, 0u);
  // Without a home there is no place for the checkpoints, and init gives up at its first step.
  testkit::ScopedEnv no_home("HOME", nullptr);
  auto none = ShadowCheckpoint::init("s", work_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "cannot determine home directory");
}

}  // namespace
}  // namespace vesk::checkpoint
