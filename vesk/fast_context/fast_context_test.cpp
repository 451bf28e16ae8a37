// The probe's words and its hits in a real repository with a .gitignore, through rg, through
// GNU grep and through the in-process scan.
#include "vesk/fast_context/fast_context.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testkit/temp_home.h"
#include "vesk/util/rt/process.h"

namespace vesk::fast_context {
namespace {

namespace fs = std::filesystem;

// Each case pins one rule: splitting, the length limit, Unicode white space, the final sigma, and
// the dotted capital I, which lowers to "i" plus a combining dot.
TEST(FastContext, Words) {
  struct Case {
    const char* query;
    std::vector<std::string> words;
  } cases[] = {
      {"Parser Error", {"parser", "error"}},
      {"a bb ccc dddd", {"dddd"}},
      {"  ÄÖÜ\u3000ÉCOLE\tx ", {"äöü", "école"}},  // 6 bytes count as long; U+3000 is a space
      {"ΟΔΟΣ", {"οδος"}},                          // full lower-casing: the final sigma
      {"İSTANBUL", {"i̇stanbul"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(words(c.query), c.words) << c.query;
}

// Both words are exactly 3 bytes, the longest length still dropped. The file contains them, so a
// search for either would have produced a hit.
TEST(FastContext, ShortWordsSearchNothing) {
  testkit::TempDir dir;
  testkit::write_file(dir.path() / "a.txt", "the cat sat\n");
  EXPECT_TRUE(probe("the cat", dir.path(), kLimit).empty());
  EXPECT_EQ(render("the cat", {}), "Fast context results for: the cat\n\n");
}

// A fresh repository per test, with two files that should give hits and two ignored ones holding
// the same words. Tests narrow PATH to choose which search programs can be found.
class Repo : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected paths are built from this root, so symbolic links in the temporary path are
    // resolved once, up front.
    root_ = fs::canonical(dir_.path());
    rt::Command git;
    // No template: its sample hooks would be hits of the engines that search .git.
    git.argv = {"git", "init", "-q", "--template=", root_.string()};
    ASSERT_TRUE(rt::run(git).has_value());
    testkit::write_file(root_ / ".gitignore", "build/\n*.log\n");
    testkit::write_file(root_ / "src" / "parse.cpp", "int x;\n// raise a PARSER failure\n");
    testkit::write_file(root_ / "src" / "err.h", "Error e;\nnothing here\n");
    // This file and run.log match the query but fall under .gitignore, one by directory and one by
    // pattern.
    testkit::write_file(root_ / "build" / "gen.cpp", "parser error in generated code\n");
    testkit::write_file(root_ / "run.log", "error: parser\n");
    // Saved after git has run and before a test narrows PATH. The variable belongs to the whole
    // process, so TearDown must put it back for later tests.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // PATH holding only the named programs.
  void only(std::initializer_list<const char*> programs) {
    // The counter gives each call its own directory, so links from an earlier call don't stay
    // visible.
    const fs::path bin = bin_.path() / std::to_string(n_++);
    fs::create_directories(bin);
    for (const char* p : programs) {
      for (const char* d : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        if (fs::exists(fs::path(d) / p)) {
          fs::create_symlink(fs::path(d) / p, bin / p);
          break;
        }
      }
    }
    ::setenv("PATH", bin.c_str(), 1);
  }

  std::vector<std::string> sorted_lines() {
    std::vector<std::string> lines;
    for (const ContextHit& h : probe("Parser Error", root_, kLimit)) lines.push_back(fmt_hit(h));
    // Engines may report files in different orders; sorting makes the lists comparable.
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  static std::string fmt_hit(const ContextHit& h) {
    return h.path + ":" + std::to_string(h.line) + "  " + h.text;
  }

  testkit::TempDir dir_, bin_;
  fs::path root_;
  std::string old_path_;
  int n_ = 0;
};

TEST_F(Repo, SameHitsWhicheverEngineAnswersAndIgnoredFilesHidden) {
  const std::vector<std::string> want = {
      (root_ / "src/err.h").string() + ":1  Error e;",
      (root_ / "src/parse.cpp").string() + ":2  // raise a PARSER failure",
  };
  only({"rg", "grep", "git"});
  EXPECT_EQ(sorted_lines(), want);
  only({"grep", "git"});
  EXPECT_EQ(sorted_lines(), want);
  // With an empty PATH directory no external engine can be found by name, which leaves the
  // in-process scan.
  only({});
  EXPECT_EQ(sorted_lines(), want);
}

TEST_F(Repo, RenderedLines) {
  EXPECT_EQ(render("Parser Error", {{"a/b.cpp", 12, "x  y"}}),
            "Fast context results for: Parser Error\n\na/b.cpp:12  x  y\n");
}

}  // namespace
}  // namespace vesk::fast_context
