// The ignore matcher against `git check-ignore` on a table of patterns and paths.
#include <gtest/gtest.h>

#include "testkit/temp_home.h"
#include "vesk/context/ignore/matcher.h"
#include "vesk/util/rt/process.h"

namespace vesk::context {
namespace {
namespace fs = std::filesystem;

// Takes git's verdict from its exit status: check-ignore ends with 0 for an ignored path and 1 for
// one that is not, so another code means git itself failed and is reported with its error output.
bool git_ignores(const fs::path& repo, const std::string& rel) {
  rt::Command c;
  c.argv = {"git", "-C", repo.string(), "check-ignore", "-q", "--", rel};
  auto out = rt::run(c);
  EXPECT_TRUE(out.has_value());
  EXPECT_TRUE(out->status.code == 0 || out->status.code == 1) << out->err;
  return out->status.code == 0;
}

// Nothing is added to the index, because check-ignore reports a tracked file as not ignored
// whatever the patterns say.
TEST(IgnorePeer, AgreesWithGitCheckIgnore) {
  testkit::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  rt::Command init;
  init.argv = {"git", "init", "-q", root.string()};
  auto r = rt::run(init);
  ASSERT_TRUE(r && r->status.success()) << (r ? r->err : r.error().display());

  // Order matters where patterns overlap: the last match wins, so `!keep.tmp` has to follow
  // `*.tmp`. The doubled backslash reaches the file as `\#hash`, which names a file `#hash`
  // instead of starting a comment.
  testkit::write_file(root / ".gitignore",
                      "# comment\n"
                      "*.log\n"
                      "/top.txt\n"
                      "build/\n"
                      "doc/*.md\n"
                      "**/cache\n"
                      "out/**\n"
                      "a/**/z.txt\n"
                      "[ab]?.dat\n"
                      "*.tmp\n"
                      "!keep.tmp\n"
                      "\\#hash\n"
                      "trailing   \n"
                      "foo\n"
                      "name[0-9]\n");
  // The nested file overrides the root's `*.log` for sub/not.log, and its leading slash ties
  // `/anchored` to sub itself, so sub/q/anchored stays included.
  testkit::write_file(root / "sub/.gitignore", "*.gen\n!not.log\n/anchored\n");
  const char* paths[] = {
      "a.log",          "d/b.log", "d/c.txt",     "top.txt",      "d/top.txt",   "build/x.o",
      "d/build/y",      "build2",  "doc/a.md",    "doc/sub/b.md", "x/doc/a.md",  "cache/f",
      "d/e/cache/f",    "out/a/b", "a/z.txt",     "a/b/c/z.txt",  "a1.dat",      "c1.dat",
      "keep.tmp",       "x.tmp",   "#hash",       "trailing",     "d/foo/bar",   "foo",
      "name5",          "nameX",   "sub/x.gen",   "x.gen",        "sub/not.log", "sub/anchored",
      "sub/q/anchored", "plain.c", "d/e/plain.h",
  };
  // All files exist before the first question, since a pattern such as `build/` matches
  // directories only.
  for (const char* p : paths) testkit::write_file(root / p, "x");
  for (const char* p : paths) {
    EXPECT_EQ(is_ignored(root, root / p), git_ignores(root, p)) << p;
  }
}

}  // namespace
}  // namespace vesk::context
