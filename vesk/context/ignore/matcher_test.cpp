// The project's ignore rules: which file excludes, negation order across nested .gitignore
// files, invalid files, depth, reload on change, and the climb that stops at a file's own
// directory.
#include "vesk/context/ignore/matcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "testkit/temp_home.h"

namespace vesk::context {
namespace {
namespace fs = std::filesystem;

class IgnoreRules : public ::testing::Test {
 protected:
  IgnoreRules() : root(fs::canonical(dir.path())) { fs::create_directories(root / ".git"); }
  void put(const std::string& rel, const std::string& s = "") {
    testkit::write_file(root / rel, s);
  }
  std::optional<std::string> check(const std::string& rel) { return check_path(root, root / rel); }
  testkit::TempDir dir;
  fs::path root;
};

TEST_F(IgnoreRules, VeskignoreWinsAndIgnoresNegation) {
  put(".veskignore", "secrets/\n");
  put(".gitignore", "!secrets/\n");
  put("secrets/key.txt");
  EXPECT_EQ(check("secrets/key.txt"), "path excluded by .veskignore");
  put(".veskignore", "build/\n!build/keep.txt\n");
  put("build/keep.txt");
  EXPECT_EQ(check("build/keep.txt"), "path excluded by .veskignore");
}

TEST_F(IgnoreRules, GitignoreVerdictOrder) {
  put(".gitignore", "build/\n!build/keep.txt\n*.tmp\n");
  put("build/keep.txt");
  put("build/other.txt");
  put("sub/.gitignore", "!important.tmp\n");
  put("sub/important.tmp");
  put("important.tmp");
  EXPECT_EQ(check("build/keep.txt"), std::nullopt);
  EXPECT_EQ(check("build/other.txt"), "path excluded by .gitignore");
  EXPECT_EQ(check("sub/important.tmp"), std::nullopt);
  EXPECT_EQ(check("important.tmp"), "path excluded by .gitignore");
  EXPECT_FALSE(is_ignored(root, root / "missing/never.txt"));
  EXPECT_TRUE(is_ignored(root, root / "missing/never.tmp"));  // matched as given
}

TEST_F(IgnoreRules, InvalidFileContributesNothing) {
  put(".gitignore", "*.log\n[unclosed\n");
  put("a.log");
  EXPECT_EQ(check("a.log"), std::nullopt);
  // The file was not recorded, so the fix waits until a recorded file changes.
  put(".gitignore", "*.log\n");
  EXPECT_EQ(check("a.log"), std::nullopt);
  put(".veskignore", "");
  // A new .veskignore is not recorded either; another working directory forces a rebuild.
  testkit::TempDir other;
  EXPECT_FALSE(is_ignored(other.path(), other.path() / "x"));
  EXPECT_EQ(check("a.log"), "path excluded by .gitignore");
}

TEST_F(IgnoreRules, EditedFileTakesEffectAtNextUse) {
  put(".gitignore", "*.a\n");
  put("x.a");
  put("x.b");
  EXPECT_TRUE(is_ignored(root, root / "x.a"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  put(".gitignore", "*.b\n");
  EXPECT_FALSE(is_ignored(root, root / "x.a"));
  EXPECT_TRUE(is_ignored(root, root / "x.b"));
}

TEST_F(IgnoreRules, DepthLimit) {
  std::string d32, d33;
  for (int i = 0; i < 32; ++i) d32 += "d/";
  d33 = d32 + "d/";
  put(d32 + ".gitignore", "a32\n");
  put(d33 + ".gitignore", "a33\n");
  put(d33 + "a32");
  put(d33 + "a33");
  EXPECT_TRUE(is_ignored(root, root / (d33 + "a32")));
  EXPECT_FALSE(is_ignored(root, root / (d33 + "a33")));
}

TEST_F(IgnoreRules, NoRepositoryMeansOnlyVeskignore) {
  testkit::TempDir plain;
  fs::path p = fs::canonical(plain.path());
  testkit::write_file(p / ".gitignore", "*.x\n");
  testkit::write_file(p / ".veskignore", "*.y\n");
  EXPECT_FALSE(is_ignored(p, p / "a.x"));
  EXPECT_TRUE(is_ignored(p, p / "a.y"));
}

// A bare name in .gitignore that happens to be the name of a directory above the repository
// (here the temporary directory holding it) must not exclude the whole project.
TEST_F(IgnoreRules, RulesNeverClimbAboveTheRepository) {
  std::string above = root.parent_path().filename().string();
  std::string self = root.filename().string();
  put(".gitignore", above + "\n" + self + "\n");
  put("src/a.c");
  EXPECT_EQ(check("src/a.c"), std::nullopt);
  put(".veskignore", self + "/\n");
  EXPECT_EQ(check("src/a.c"), std::nullopt);
}

// The turn-start load runs beside the caller: it returns while another use holds the matcher,
// and the rules it loads are those a use loads itself.
TEST_F(IgnoreRules, PreparingTheMatcherNeverWaitsAndLoadsTheSameRules) {
  put(".gitignore", "build/\n");
  put("deep/er/.gitignore", "*.tmp\n");
  put("build/a.o");
  put("deep/er/x.tmp");
  std::atomic<bool> holding{false}, release{false};
  std::thread holder([&] {
    with_matcher(root, [&](const IgnoreMatcher&) {
      holding = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  });
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const fs::path other = fs::canonical(dir.path()) / "deep";
  prepare_matcher(other);  // would block on the held lock if it loaded here
  release = true;
  holder.join();
  std::vector<fs::path> dirs;
  with_matcher(other, [&](const IgnoreMatcher& m) {
    for (const auto& [d, g] : m.gitignores()) dirs.push_back(d);
  });
  EXPECT_EQ(dirs, (std::vector<fs::path>{root, root / "deep/er"}));
  EXPECT_EQ(check_path(other, root / "build/a.o"), "path excluded by .gitignore");
  EXPECT_EQ(check_path(other, root / "deep/er/x.tmp"), "path excluded by .gitignore");
}

TEST(Wildmatch, PathMode) {
  using ignore::wildmatch;
  struct Case {
    const char* pat;
    const char* text;
    bool want;
  } cases[] = {
      {"*.c", "a.c", true},        {"*.c", "d/a.c", false},  {"**/a.c", "a.c", true},
      {"**/a.c", "x/y/a.c", true}, {"a/**", "a/b/c", true},  {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true}, {"a?c", "abc", true},     {"a?c", "a/c", false},
      {"[a-c]x", "bx", true},      {"[!a-c]x", "bx", false}, {"[[:digit:]]z", "5z", true},
      {"\\*x", "*x", true},        {"\\*x", "ax", false},    {"a**b", "axxb", true},
  };
  for (const auto& c : cases) EXPECT_EQ(wildmatch(c.pat, c.text), c.want) << c.pat << " " << c.text;
}

// A project's .gitignore is outside input: a line of many stars must not stall every listing.
TEST(Wildmatch, ManyStarsStayPolynomial) {
  std::string text(250, 'a');
  EXPECT_FALSE(ignore::wildmatch("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", text));
  EXPECT_FALSE(ignore::wildmatch("**/*a*a*a*a*a*a*a*a*a*a*a*a*/b", text + "/" + text));
  EXPECT_TRUE(ignore::wildmatch("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*", text));
}

}  // namespace
}  // namespace vesk::context
