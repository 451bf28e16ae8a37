// The apply_patch tool on real files: reports, backups, creations and deletions, several
// sections on one file, confinement to the working directory and all-or-nothing writes.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>

#include "testkit/temp_home.h"
#include "vesk/tool/apply_patch/apply_patch.h"
#include "vesk/tool/registry.h"

namespace vesk::tool::apply_patch {
namespace {
namespace fs = std::filesystem;

// Runs apply_unified_patch on real files in a temporary working directory and checks three things
// after each patch: the returned report or error text, the files left on disk, and the number of
// backups. The fixture's helpers share one canonical cwd, so patch paths, file access and tree
// snapshots all refer to the same place, while backups are counted under the temporary home.
// Refusal tests take or know the state beforehand and compare it afterwards, because a patch with
// one bad section must leave the good sections unwritten too. The staging failure test also needs
// a process without root's rights, so it runs its patch through a forked child.
class ApplyPatchTest : public ::testing::Test {
 protected:
  // The path is made canonical so that it compares equal to paths in which links have been
  // followed, even when the temporary directory is itself reached through a link.
  ApplyPatchTest() : cwd(fs::canonical(work.path())) {}
  ToolOutput run(const std::string& patch) { return apply_unified_patch(patch, cwd); }
  void put(const std::string& rel, const std::string& content) {
    testkit::write_file(cwd / rel, content);
  }
  std::string get(const std::string& rel) { return testkit::read_file(cwd / rel); }
  // Counts the entries in the backup directory. If that directory does not exist, the iterator
  // sets ec instead of throwing and the result is 0, which is what tests of refused patches
  // expect.
  std::size_t backups() {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(home.path() / ".vesk/backups", ec), end; !ec && it != end;
         it.increment(ec))
      ++n;
    return n;
  }
  // Every file below the working directory with its content.
  std::map<std::string, std::string> tree() {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(cwd)) {
      std::string rel = fs::relative(e.path(), cwd).string();
      // Links are recorded as "<dir>" as well, and the explicit is_symlink test is needed because
      // is_regular_file follows links. A snapshot therefore shows that a link's name exists but
      // not what it leads to, so tests with links check the link and its target separately.
      out[rel] = e.is_regular_file() && !e.is_symlink() ? testkit::read_file(e.path()) : "<dir>";
    }
    return out;
  }

  testkit::TempHome home;
  testkit::TempDir work;
  // Must stay declared after work: members are initialised in declaration order, and the
  // constructor computes cwd from work.path().
  fs::path cwd;
};

TEST_F(ApplyPatchTest, TwoFilesAreUpdatedWithBackupsAndDiffs) {
  put("a.txt", "one\ntwo\nthree\n");
  put("src/b.txt", "alpha\nbeta\n");
  auto out =
      run("diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -2 +2 @@\n-two\n+TWO\n"
          "--- a/src/b.txt\n+++ b/src/b.txt\n@@ -1,2 +1,2 @@\n alpha\n-beta\n+gamma\n");
  ASSERT_FALSE(out.is_error) << out.content;
  EXPECT_EQ(get("a.txt"), "one\nTWO\nthree\n");
  EXPECT_EQ(get("src/b.txt"), "alpha\ngamma\n");
  // The reported diffs are rebuilt from the file contents, not echoed from the patch. The first
  // hunk came in as "@@ -2 +2 @@" without context and is reported as "@@ -1,3 +1,3 @@" with "one"
  // and "three" around the change.
  EXPECT_EQ(out.content,
            "ApplyPatch(2 file(s)) (backups created): Update(a.txt), Update(src/b.txt)\n"
            "--- a/a.txt\n+++ b/a.txt\n@@ -1,3 +1,3 @@\n one\n-two\n+TWO\n three\n\n"
            "--- a/src/b.txt\n+++ b/src/b.txt\n@@ -1,2 +1,2 @@\n alpha\n-beta\n+gamma\n");
  EXPECT_EQ(backups(), 2u);
}

TEST_F(ApplyPatchTest, FailuresBeforeWritingLeaveEverythingAsItWas) {
  put("a.txt", "one\n");
  put("b.txt", "two\n");
  // In the first row the section for a.txt is valid and only the one for b.txt fails: "- two" asks
  // to remove a line that begins with a space, while the file holds "two". The later check of
  // a.txt thus shows that a valid earlier section is held back.
  struct Row {
    std::string patch;
    std::string error;
  } rows[] = {
      {"--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-one\n+ONE\n"
       "--- a/b.txt\n+++ b/b.txt\n@@ -1 +1 @@\n- two\n+TWO\n",
       "hunk 1 for 'b.txt': could not locate hunk context in file"},
      {"--- a/gone.txt\n+++ b/gone.txt\n@@ -1 +1 @@\n-x\n+y\n",
       "patch targets missing file 'gone.txt' (not a create patch)"},
      {"just words\n", "patch contains no file sections"},
      {"--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 ctx\n-one\n+ONE\n", "invalid hunk header: @@ -1 +1 ctx"},
      // A header git cannot be followed in is refused before the rename ahead of it happens.
      {"diff --git a/a.txt b/c.txt\nsimilarity index 100%\nrename from a.txt\nrename to c.txt\n"
       "diff --git a/i.png b/i.png\nBinary files a/i.png and b/i.png differ\n",
       "cannot apply a binary patch: diff --git a/i.png b/i.png"},
  };
  // The rows share the same two files without a reset between them, which works because each
  // refused patch leaves them unchanged.
  for (const auto& r : rows) EXPECT_EQ(run(r.patch), ToolOutput::err(r.error));
  EXPECT_EQ(get("a.txt"), "one\n");
  EXPECT_EQ(get("b.txt"), "two\n");
  // A patch that fails while being parsed or planned never reaches the backup step, so not even
  // the valid section for a.txt leaves a copy.
  EXPECT_EQ(backups(), 0u);
  auto tool = factory();
  EXPECT_EQ(tool->call({{"diff", "x"}}, cwd, {}),
            ToolOutput::err("tool error [input]: missing field 'patch'"));
}

TEST_F(ApplyPatchTest, CreationsDeletionsAndHeaderOnlyHunks) {
  put("old.txt", "bye\nnow\n");
  put("same.txt", "keep\n");
  fs::path abs = cwd / "deep/new.txt";
  // Four edge cases in one patch: a creation by absolute path in a directory that does not exist
  // yet, an ordinary deletion, a deletion of a file that is already missing, which is accepted,
  // and a hunk header without body lines, which changes nothing but still counts as an update.
  auto out =
      run("--- /dev/null\n+++ " + abs.string() + "\n@@ -0,0 +1,2 @@\n+hello\n+there\n" +
          "--- a/old.txt\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-bye\n-now\n" +
          "--- a/missing.txt\n+++ /dev/null\n" + "--- a/same.txt\n+++ b/same.txt\n@@ -1 +1 @@\n");
  ASSERT_FALSE(out.is_error) << out.content;
  std::string shown = abs.string();
  // The report shortens a path under the home directory to "~", so the expected text must do the
  // same if the working directory happens to lie there.
  if (shown.starts_with(home.path().string()))
    shown = "~" + shown.substr(home.path().string().size());
  EXPECT_EQ(out.content.substr(0, out.content.find('\n')),
            "ApplyPatch(4 file(s)) (backups created): Create(" + shown +
                "), Delete(old.txt), Delete(missing.txt), Update(same.txt)");
  // The diff of a deletion is shown with "b/old.txt" on its second header line, although the patch
  // itself said /dev/null.
  EXPECT_NE(out.content.find("--- a/old.txt\n+++ b/old.txt\n@@ -1,2 +0,0 @@\n-bye\n-now\n"),
            std::string::npos);
  EXPECT_EQ(testkit::read_file(abs), "hello\nthere\n");
  EXPECT_FALSE(fs::exists(cwd / "old.txt"));
  EXPECT_EQ(get("same.txt"), "keep\n");
  // The new file and missing.txt had nothing to copy. same.txt is backed up even though its
  // content does not change.
  EXPECT_EQ(backups(), 2u);  // old.txt and same.txt
}

TEST_F(ApplyPatchTest, CreationUnderHomeIsShownWithATilde) {
  // This directory is used as the working directory instead of the fixture's cwd, so that the
  // target is certain to lie under home. Nothing existed before the creation, hence no "(backups
  // created)" in the report.
  fs::path proj = home.path() / "proj";
  fs::create_directories(proj);
  auto out = apply_unified_patch(
      "--- /dev/null\n+++ " + (proj / "n.txt").string() + "\n@@ -0,0 +1 @@\n+x\n", proj);
  EXPECT_EQ(out.content.substr(0, out.content.find('\n')),
            "ApplyPatch(1 file(s)): Create(~/proj/n.txt)");
}

// A later section on the same file starts from the earlier one's result, so both land.
TEST_F(ApplyPatchTest, TwoSectionsOnOneFileBothLand) {
  put("f.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n");
  auto out =
      run("--- a/f.txt\n+++ b/f.txt\n@@ -2 +2 @@\n-2\n+two\n"
          "--- a/f.txt\n+++ b/f.txt\n@@ -8 +8 @@\n-8\n+eight\n");
  ASSERT_FALSE(out.is_error) << out.content;
  EXPECT_EQ(get("f.txt"), "1\ntwo\n3\n4\n5\n6\n7\neight\n9\n");
  // Both sections name the same target, which is copied once, so the count is 1 and not 2.
  EXPECT_EQ(backups(), 1u);
  // The second section's diff is against the first one's result.
  EXPECT_NE(out.content.find("@@ -5,5 +5,5 @@\n 5\n 6\n 7\n-8\n+eight\n 9\n"), std::string::npos);
  // An update after a deletion of the same file finds no file.
  EXPECT_EQ(run("--- a/f.txt\n+++ /dev/null\n--- a/f.txt\n+++ b/f.txt\n@@ -1 +1 @@\n-1\n+one\n"),
            ToolOutput::err("patch targets missing file 'f.txt' (not a create patch)"));
  // The deletion in the refused patch was valid by itself, but it was only planned, so the file is
  // still there.
  EXPECT_TRUE(fs::exists(cwd / "f.txt"));
}

TEST_F(ApplyPatchTest, RenamesAndCopiesMoveContentAndRefuseBeforeWriting) {
  const std::string pure = "similarity index 100%\n";
  // The swap row and the "target exists" row belong together. Renaming p to q is allowed although
  // q exists, because the same patch moves q away; renaming o to n is refused because n stays
  // where it is.
  struct Row {
    const char* name;
    std::map<std::string, std::string> before;
    std::string patch;
    std::map<std::string, std::string> after;  // empty: the patch is refused, nothing changes
    std::string report;                        // the first line, or the error
  } rows[] = {
      {"rename",
       {{"a.txt", "x\n"}},
       "diff --git a/a.txt b/d/b.txt\n" + pure + "rename from a.txt\nrename to d/b.txt\n",
       {{"d", "<dir>"}, {"d/b.txt", "x\n"}},
       "ApplyPatch(1 file(s)) (backups created): Rename(a.txt -> d/b.txt)"},
      {"rename with a change",
       {{"o", "1\n2\n"}},
       "diff --git a/o b/n\nrename from o\nrename to n\n--- a/o\n+++ b/n\n@@ -2 +2 @@\n-2\n+two\n",
       {{"n", "1\ntwo\n"}},
       "ApplyPatch(1 file(s)) (backups created): Rename(o -> n)"},
      {"copy",
       {{"o", "1\n"}},
       "diff --git a/o b/c\n" + pure + "copy from o\ncopy to c\n",
       {{"o", "1\n"}, {"c", "1\n"}},
       "ApplyPatch(1 file(s)) (backups created): Copy(o -> c)"},
      {"swap",
       {{"p", "P\n"}, {"q", "Q\n"}},
       "diff --git a/p b/q\n" + pure + "rename from p\nrename to q\n" + "diff --git a/q b/p\n" +
           pure + "rename from q\nrename to p\n",
       {{"p", "Q\n"}, {"q", "P\n"}},
       "ApplyPatch(2 file(s)) (backups created): Rename(p -> q), Rename(q -> p)"},
      {"missing source",
       {{"keep", "k\n"}},
       "diff --git a/gone b/n\n" + pure + "rename from gone\nrename to n\n" +
           "--- a/keep\n+++ b/keep\n@@ -1 +1 @@\n-k\n+K\n",
       {},
       "patch renames missing file 'gone'"},
      {"target exists",
       {{"o", "1\n"}, {"n", "2\n"}},
       "--- a/o\n+++ b/o\n@@ -1 +1 @@\n-1\n+one\n" + std::string("diff --git a/o b/n\n") + pure +
           "rename from o\nrename to n\n",
       {},
       "rename target 'n' already exists"},
      {"empty files made and removed without ---",
       {{"e", ""}},
       "diff --git a/e b/e\ndeleted file mode 100644\nindex e69de29..0000000\n"
       "diff --git a/f b/f\nnew file mode 100644\nindex 0000000..e69de29\n",
       {{"f", ""}},
       "ApplyPatch(2 file(s)) (backups created): Delete(e), Create(f)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row starts from an empty directory at the same path, so cwd stays valid and leftovers
    // of the previous row cannot affect the tree comparison.
    fs::remove_all(cwd);
    fs::create_directories(cwd);
    for (const auto& [p, c] : r.before) put(p, c);
    auto out = run(r.patch);
    EXPECT_EQ(out.is_error, r.after.empty()) << out.content;
    // An error without a newline makes find return npos, and substr then yields the whole text, so
    // one comparison serves both reports and errors.
    EXPECT_EQ(out.content.substr(0, out.content.find('\n')), r.report);
    EXPECT_EQ(tree(), r.after.empty() ? r.before : r.after);
  }
  // The moved file keeps its permission bits.
  put("a.txt", "x\n");
  fs::permissions(cwd / "a.txt", fs::perms::owner_exec, fs::perm_options::add);
  ASSERT_FALSE(
      run("diff --git a/a.txt b/z.txt\n" + pure + "rename from a.txt\nrename to z.txt\n").is_error);
  EXPECT_NE(fs::status(cwd / "z.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST_F(ApplyPatchTest, TargetsOutsideTheWorkingDirectoryAreRefused) {
  testkit::TempDir outside;
  testkit::write_file(outside.path() / "secret.txt", "s\n");
  put("in.txt", "i\n");
  fs::create_directory_symlink(outside.path(), cwd / "link");
  const std::string rel_out = "../" + fs::relative(outside.path() / "x.txt", cwd).string();
  // A name inside that a link leads out of is refused naming where it leads.
  const fs::path real_outside = fs::canonical(outside.path());
  // An empty `leads` selects the plain "is outside" wording; otherwise the error must name the
  // resolved destination. The "~/home.txt" row shows that such a name is not taken as a directory
  // called "~" inside cwd.
  struct Row {
    std::string name;
    std::string leads;
  } rows[] = {{"../escape.txt", ""},
              {rel_out, ""},
              {(outside.path() / "secret.txt").string(), ""},
              {"~/home.txt", ""},
              {"link/secret.txt", (real_outside / "secret.txt").string()},
              {"link/new.txt", (real_outside / "new.txt").string()}};
  const auto before = tree();
  for (const auto& r : rows) {
    const std::string why = r.leads.empty()
                                ? "is outside the working directory"
                                : "leads to '" + r.leads + "', outside the working directory";
    // Each name is tried as a creation and as a deletion. The deletion follows a valid edit of
    // in.txt, so the unchanged tree afterwards shows that the refusal came before that edit was
    // written.
    for (const std::string& patch :
         {"--- /dev/null\n+++ " + r.name + "\n@@ -0,0 +1 @@\n+x\n",
          "--- a/in.txt\n+++ b/in.txt\n@@ -1 +1 @@\n-i\n+I\n--- " + r.name + "\n+++ /dev/null\n"}) {
      EXPECT_EQ(run(patch), ToolOutput::err("patch path '" + r.name + "' " + why)) << patch;
    }
  }
  EXPECT_EQ(tree(), before);
  // The snapshot does not look through the link, so the files outside have to be checked directly.
  EXPECT_EQ(testkit::read_file(outside.path() / "secret.txt"), "s\n");
  EXPECT_FALSE(fs::exists(outside.path() / "new.txt"));
  EXPECT_EQ(backups(), 0u);
  // A link that stays inside is followed.
  fs::create_directory(cwd / "sub");
  fs::create_directory_symlink(cwd / "sub", cwd / "inner");
  EXPECT_FALSE(run("--- /dev/null\n+++ inner/ok.txt\n@@ -0,0 +1 @@\n+ok\n").is_error);
  EXPECT_EQ(get("sub/ok.txt"), "ok\n");
}

// A patch through a link changes what the link leads to and leaves the link a link; a second
// section by the file's other name starts from the first one's result.
TEST_F(ApplyPatchTest, ALinkStaysALinkAndItsTargetTakesTheChange) {
  put("target.txt", "one\ntwo\n");
  put("sub/deep.txt", "d\n");
  fs::create_symlink("target.txt", cwd / "ln.txt");
  fs::create_directory_symlink("sub", cwd / "dl");
  fs::create_symlink("fresh.txt", cwd / "dangling.txt");
  auto out =
      run("--- a/ln.txt\n+++ b/ln.txt\n@@ -1 +1 @@\n-one\n+ONE\n"
          "--- a/target.txt\n+++ b/target.txt\n@@ -2 +2 @@\n-two\n+TWO\n"
          "--- a/dl/deep.txt\n+++ b/dl/deep.txt\n@@ -1 +1 @@\n-d\n+D\n"
          "--- /dev/null\n+++ b/dangling.txt\n@@ -0,0 +1 @@\n+made\n");
  ASSERT_FALSE(out.is_error) << out.content;
  // Both lines are changed only if the second section is recognised as the same file under another
  // name. Planned against the disk, it would have produced "one\nTWO\n" and lost the first change.
  EXPECT_EQ(get("target.txt"), "ONE\nTWO\n");
  EXPECT_EQ(get("sub/deep.txt"), "D\n");
  EXPECT_EQ(get("fresh.txt"), "made\n");
  // Reading the link itself catches a write that put a regular file in its place; checking the
  // content through the name would not notice that.
  EXPECT_EQ(fs::read_symlink(cwd / "ln.txt"), "target.txt");
  EXPECT_EQ(fs::read_symlink(cwd / "dl"), "sub");
  EXPECT_EQ(fs::read_symlink(cwd / "dangling.txt"), "fresh.txt");
  // A deletion removes the name it is given: the link goes, its target stays.
  ASSERT_FALSE(run("--- a/ln.txt\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-ONE\n-TWO\n").is_error);
  // symlink_status looks at the link and not at its target, so a link left behind would be found
  // even if its target had been deleted by mistake.
  EXPECT_FALSE(fs::exists(fs::symlink_status(cwd / "ln.txt")));
  EXPECT_EQ(get("target.txt"), "ONE\nTWO\n");
  // A link that leads out of the working directory is refused naming where it leads, and the
  // patch touches nothing.
  testkit::TempDir outside;
  const fs::path away = fs::canonical(outside.path());
  testkit::write_file(away / "x.txt", "x\n");
  fs::create_symlink(away / "x.txt", cwd / "out.txt");
  const auto before = tree();
  EXPECT_EQ(run("--- a/target.txt\n+++ b/target.txt\n@@ -1 +1 @@\n-ONE\n+one\n"
                "--- a/out.txt\n+++ b/out.txt\n@@ -1 +1 @@\n-x\n+X\n"),
            ToolOutput::err("patch path 'out.txt' leads to '" + (away / "x.txt").string() +
                            "', outside the working directory"));
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(testkit::read_file(away / "x.txt"), "x\n");
}

// Runs `fn` in a child process without root's power to write anywhere (as "nobody"), so that
// a read-only directory refuses writes; returns what it printed. Without root, in place.
std::string run_unprivileged(const std::function<std::string()>& fn) {
  // Root bypasses directory permissions, so the refusal under test would not occur. An ordinary
  // user needs no child process.
  if (::geteuid() != 0) return fn();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The order matters: groups and group id are dropped while the process is still root, since it
    // could no longer change them after setuid. If a step fails, the child exits without output
    // and the caller gets an empty string, which fails its comparison.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    std::string out = fn();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reading ends at end of file, which comes only once every write end is closed, including the
  // parent's own copy. Draining the pipe before waiting also keeps a child with long output from
  // blocking on a full pipe while the parent waits for it.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST_F(ApplyPatchTest, AFailureWhileStagingLeavesAllFilesAsTheyWere) {
  put("d1/one.txt", "1\n");
  put("d2/two.txt", "2\n");
  put("d3/three.txt", "3\n");
  // The unprivileged child must be able to write everywhere except d2, including the home
  // directory where the backups go, so that d2 is the only cause of failure.
  for (const fs::path& p : {cwd, cwd / "d1", cwd / "d3", home.path()})
    fs::permissions(p, fs::perms::all);
  for (const char* f : {"d1/one.txt", "d2/two.txt", "d3/three.txt"})
    fs::permissions(cwd / f, fs::perms::all);
  // Without write permission no file can be created in d2, yet two.txt can still be read, planned
  // and backed up. The file itself is writable, so the expected error comes from staging new
  // content in its directory.
  fs::permissions(cwd / "d2", fs::perms::owner_read | fs::perms::owner_exec |
                                  fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const auto before = tree();
  std::string out = run_unprivileged([&] {
    // The first file is staged (in a new directory) before the second one fails.
    auto r =
        run("--- /dev/null\n+++ b/d3/new/three.txt\n@@ -0,0 +1 @@\n+3\n"
            "--- a/d2/two.txt\n+++ b/d2/two.txt\n@@ -1 +1 @@\n-2\n+two\n"
            "--- a/d1/one.txt\n+++ b/d1/one.txt\n@@ -1 +1 @@\n-1\n+one\n");
    return r.content;
  });
  // Write permission is given back so that the temporary directory can be removed afterwards.
  fs::permissions(cwd / "d2", fs::perms::all);
  EXPECT_EQ(out, "write failed for 'd2/two.txt': Permission denied (os error 13)");
  // This also requires that the directory d3/new, made while staging the first file, is removed
  // again.
  EXPECT_EQ(tree(), before);
  // One copy each for d1/one.txt and d2/two.txt; the created file had nothing to back up. The
  // copies remain even though the patch failed.
  EXPECT_EQ(backups(), 2u);  // taken before staging
}

TEST(ApplyPatchTool, DescriptiveValues) {
  std::unique_ptr<Tool> made = factory();
  Registry reg;
  // The lookup uses "patch", while the tool found calls itself "apply_patch", so the registry has
  // to accept the shorter name too.
  const Tool* t = reg.find("patch");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->name(), "apply_patch");
  EXPECT_FALSE(t->is_concurrency_safe());
  EXPECT_EQ(t->search_hint(), "apply a unified diff patch to one or more files");
  // The schema is compared as serialised text, so key order and wording count as well as
  // structure.
  EXPECT_EQ(t->input_schema().dump(),
            R"({"properties":{"patch":{"description":"Unified diff / patch text to apply.",)"
            R"("type":"string"}},"required":["patch"],"type":"object"})");
}

}  // namespace
}  // namespace vesk::tool::apply_patch
