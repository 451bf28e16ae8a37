// The three engines against one another on a fixture tree: real rg and GNU grep must report
// the same lines as the in-process scan, so results never depend on what is installed.
#include <gtest/gtest.h>

#include <algorithm>

#include "testkit/temp_home.h"
#include "vesk/search/search.h"

namespace vesk::search {
namespace {

// Builds a small tree in a temporary directory and checks that `rg`, GNU `grep` and the in-process
// scan give equal records for it. The tests call the engine functions directly on that tree, and
// the fixture sorts the results before they are compared. Where either tool is absent the tests
// are skipped, as the scan then lacks a peer.
class EnginePeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!which("rg") || !which("grep")) GTEST_SKIP() << "rg and grep are needed on PATH";
    auto w = [&](const char* rel, const std::string& s) {
      testkit::write_file(dir.path() / rel, s);
    };
    w("a.txt", "foo12 bar\nnothing here\nFOO3\nhello World\n");
    w("src/main.c", "int main() {\n  return foo7;\n}\n// bar baz\n");
    w("src/deep/x.txt", "xz yz zz\nbarbar\n\u00c4\u00d6 umlaut\n");
    std::string far;
    for (int i = 1; i <= 30; ++i)
      far += (i == 5 || i == 20 ? "target " : "filler ") + std::to_string(i) + "\n";
    w("far.txt", far);
  }
  std::vector<Match> sorted(std::vector<Match> v, bool matches_only) {
    if (matches_only) std::erase_if(v, [](const Match& m) { return !m.is_match; });
    std::sort(v.begin(), v.end(), [](const Match& a, const Match& b) {
      return std::tie(a.path, a.line_number, a.is_match) <
             std::tie(b.path, b.line_number, b.is_match);
    });
    return v;
  }
  testkit::TempDir dir;
};

TEST_F(EnginePeers, SameRecordsFromEveryEngine) {
  // `\bbar\b` hits "foo12 bar" but not "barbar", and `foo\d+` passes over FOO3 because case counts
  // there.
  struct Case {
    const char* pattern;
    bool icase;
  } cases[] = {{R"(foo\d+)", false},    {R"(\bbar\b)", false}, {"(?:x|y)z", false},
               {"\u00c4\u00d6", false}, {"hello world", true}, {"^}$", false},
               {"no-such-text", false}};
  for (const auto& c : cases) {
    SearchQuery q{.pattern = c.pattern, .case_insensitive = c.icase};
    auto rg = run_rg(q, dir.path());
    auto gr = run_grep(q, dir.path());
    ASSERT_TRUE(rg) << rg.error();
    // A pattern without a hit must come back as an empty value too: grep's exit status 1 is then
    // no error.
    ASSERT_TRUE(gr) << gr.error();
    auto scan = sorted(builtin_scan(q, dir.path()), true);
    EXPECT_EQ(sorted(*rg, true), scan) << "rg vs scan: " << c.pattern;
    EXPECT_EQ(sorted(*gr, true), scan) << "grep vs scan: " << c.pattern;
  }
}

TEST_F(EnginePeers, GrepContextAgreesWithTheScan) {
  SearchQuery q{.pattern = "target", .context_lines = 2};
  auto gr = run_grep(q, dir.path());
  ASSERT_TRUE(gr) << gr.error();
  EXPECT_EQ(sorted(*gr, false), sorted(builtin_scan(q, dir.path()), false));
  EXPECT_EQ(gr->size(), 10u);
}

TEST_F(EnginePeers, RejectedPatternEndsInTheScan) {
  SearchQuery q{.pattern = "(unclosed", .engine = Engine::Rg};
  EXPECT_FALSE(run_rg(q, dir.path()));
  EXPECT_FALSE(run_grep(q, dir.path()));
  EXPECT_TRUE(run(q, dir.path()).empty());
}

}  // namespace
}  // namespace vesk::search
