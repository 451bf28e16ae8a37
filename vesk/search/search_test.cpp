// Engine choice, the output parsers, the in-process scan's context windows and file list, and
// the text form of the records.
#include "vesk/search/search.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testkit/temp_home.h"
#include "vesk/search/glob.h"

namespace vesk::search {
namespace {
namespace fs = std::filesystem;

// Checks the search pieces one at a time: engine choice, the parsers for `rg` and `grep` output,
// the scan's windows and file choice, the fall-through between engines and the glob matcher
// beneath them. Parser and format tests work on literal text, while scan and glob tests write
// files into a temporary directory. Some tests replace PATH for the whole process, so they save it
// first and put it back before they end.
TEST(SearchEngine, WordsAndResolution) {
  EXPECT_EQ(engine_from_str("RipGrep"), Engine::Rg);
  EXPECT_EQ(engine_from_str("rg"), Engine::Rg);
  EXPECT_EQ(engine_from_str("GREP"), Engine::Grep);
  EXPECT_EQ(engine_from_str("builtin"), Engine::Builtin);
  EXPECT_EQ(engine_from_str(""), Engine::Auto);
  EXPECT_EQ(engine_from_str("fast"), Engine::Auto);

  // Copied into a string, since the pointer from getenv need not outlive the changes to PATH
  // below.
  std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::unsetenv("PATH");
  EXPECT_EQ(resolve(Engine::Auto), Engine::Builtin);
  testkit::TempDir dir;
  // Names are compared whole, so rg.exe does not count as rg.
  testkit::write_file(dir.path() / "rg.exe", "");
  ::setenv("PATH", dir.path().c_str(), 1);
  EXPECT_FALSE(which("rg"));
  EXPECT_EQ(resolve(Engine::Rg), Engine::Builtin);
  // An empty file is enough to be found. With rg still missing, a request for Rg now lands on Grep
  // instead of Builtin.
  testkit::write_file(dir.path() / "grep", "");
  EXPECT_EQ(resolve(Engine::Rg), Engine::Grep);
  ::setenv("PATH", old.c_str(), 1);
}

TEST(SearchParse, GrepLines) {
  struct Case {
    const char* line;
    std::optional<Match> want;
  } cases[] = {
      {"a.txt:12:int x;", Match{"a.txt", 12, "int x;", true}},
      {"a.txt-3-x:4:y", Match{"a.txt-3-x", 4, "y", true}},
      {"dir/b.c-7-  ctx", Match{"dir/b.c", 7, "  ctx", false}},
      {"C:\\src\\a.txt:12:x", Match{"C:\\src\\a.txt", 12, "x", true}},
      {"--", std::nullopt},
      {"f:99999999999999999999999:x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_grep_line(c.line), c.want) << c.line;
}

TEST(SearchParse, RgJsonLines) {
  fs::path root = "/r";
  auto m = parse_rg_json_line(
      R"({"type":"match","data":{"path":{"text":"/r/a.txt"},"lines":{"text":"hello\r\n"},"line_number":3}})",
      root);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (Match{"/r/a.txt", 3, "hello", true}));
  // A relative path is joined to the root, whereas the absolute one above stays as it is; both
  // lose their line ending.
  auto rel = parse_rg_json_line(
      R"({"type":"match","data":{"path":{"text":"sub/a.txt"},"lines":{"text":"x\n"},"line_number":1}})",
      root);
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->path, fs::path("/r/sub/a.txt"));
  // Context events are dropped, so records read from rg hold matching lines only.
  EXPECT_FALSE(parse_rg_json_line(
      R"({"type":"context","data":{"path":{"text":"a"},"lines":{"text":"x"},"line_number":1}})",
      root));
  // rg sends a path that is not valid UTF-8 as base64 under "bytes"; such a record is skipped.
  EXPECT_FALSE(parse_rg_json_line(
      R"({"type":"match","data":{"path":{"bytes":"YQ=="},"lines":{"text":"x"},"line_number":1}})",
      root));
  EXPECT_FALSE(parse_rg_json_line("not json", root));
}

TEST(SearchFormat, MarkersAndSeparators) {
  std::vector<Match> ms = {{"src/main.c", 11, "x", false},
                           {"src/main.c", 12, " int main()", true},
                           {"src/main.c", 13, "{", false},
                           {"src/main.c", 40, "y", true}};
  EXPECT_EQ(format_matches(ms, false),
            (std::vector<std::string>{"src/main.c: 11: x", "src/main.c:>12:  int main()",
                                      "src/main.c: 13: {", "src/main.c:>40: y"}));
  auto with = format_matches(ms, true);
  ASSERT_EQ(with.size(), 5u);
  EXPECT_EQ(with[3], "--");
  EXPECT_EQ(apply_limit(ms, 0).size(), 0u);
  EXPECT_EQ(apply_limit(ms, 9), ms);
}

class ScanTest : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  std::vector<std::pair<std::uint64_t, bool>> lines_of(const std::vector<Match>& ms) {
    std::vector<std::pair<std::uint64_t, bool>> out;
    for (const auto& m : ms) out.emplace_back(m.line_number, m.is_match);
    return out;
  }
  // Line i reads "MATCH i" when i is among the hits and "line i" otherwise, so expected line
  // numbers can be read off the call.
  std::string numbered(int n, std::initializer_list<int> hits) {
    std::string s;
    for (int i = 1; i <= n; ++i) {
      bool hit = std::find(hits.begin(), hits.end(), i) != hits.end();
      s += (hit ? "MATCH " : "line ") + std::to_string(i) + "\n";
    }
    return s;
  }
};

TEST_F(ScanTest, ContextWindows) {
  testkit::write_file(dir.path() / "a.txt", numbered(20, {10, 11}));
  SearchQuery q{.pattern = "MATCH", .context_lines = 2};
  using P = std::pair<std::uint64_t, bool>;
  EXPECT_EQ(lines_of(builtin_scan(q, dir.path())),
            (std::vector<P>{{8, false}, {9, false}, {10, true}, {11, false}, {12, false}}));
  testkit::write_file(dir.path() / "a.txt", numbered(8, {3, 5}));
  q.context_lines = 1;
  EXPECT_EQ(lines_of(builtin_scan(q, dir.path())),
            (std::vector<P>{{2, false}, {3, true}, {4, false}, {4, false}, {5, true}, {6, false}}));
}

TEST_F(ScanTest, FilesAndCase) {
  testkit::write_file(dir.path() / "top.md", "Needle\r\n");
  testkit::write_file(dir.path() / "sub/deep.md", "needle\n");
  testkit::write_file(dir.path() / "bin.md", std::string("needle\xff\n"));
  SearchQuery q{.pattern = "needle", .glob = "*.md", .case_insensitive = true};
  auto ms = builtin_scan(q, dir.path());
  ASSERT_EQ(ms.size(), 1u);  // no subdirectories, no invalid UTF-8
  EXPECT_EQ(ms[0], (Match{dir.path() / "top.md", 1, "Needle", true}));
  // "**" also stands for no directory at all, so top.md is found along with sub/deep.md.
  q.glob = "**/*.md";
  EXPECT_EQ(builtin_scan(q, dir.path()).size(), 2u);
  q.pattern = "(";
  EXPECT_TRUE(builtin_scan(q, dir.path()).empty());
  EXPECT_TRUE(regex_error("(", false).has_value());
  EXPECT_FALSE(regex_error("a(b)", true).has_value());
}

TEST_F(ScanTest, ChainFallsThroughToTheScan) {
  testkit::write_file(dir.path() / "a.txt", "alpha\n");
  std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  // rg is "found" but cannot start; grep is not on PATH at all: the scan still answers.
  testkit::write_file(dir.path() / "bin/rg", "");
  ::setenv("PATH", (dir.path() / "bin").c_str(), 1);
  auto ms = run(SearchQuery{.pattern = "alp"}, dir.path());
  ::setenv("PATH", old.c_str(), 1);
  // PATH is back in place by now, because a failing ASSERT leaves the test at once.
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].text, "alpha");
}

TEST(SearchBridge, SetIfUnset) {
  ::setenv("VESK_TEST_BRIDGE", "", 1);
  // An empty value counts as unset and is replaced; the second call finds "rg" and leaves it.
  set_if_unset("VESK_TEST_BRIDGE", "rg");
  EXPECT_STREQ(std::getenv("VESK_TEST_BRIDGE"), "rg");
  set_if_unset("VESK_TEST_BRIDGE", "grep");
  EXPECT_STREQ(std::getenv("VESK_TEST_BRIDGE"), "rg");
}

// The model writes glob patterns: many stars against a long name must not backtrack without end.
TEST(Glob, ManyStarsStayPolynomial) {
  // The final b never occurs, so a matcher that retries each star's split would go through a vast
  // number of combinations before giving up.
  std::string name(250, 'a');
  EXPECT_FALSE(GlobPattern::match_component("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", name));
  EXPECT_TRUE(GlobPattern::match_component("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*", name));
  EXPECT_TRUE(GlobPattern::match_component("[a-c]?\u00e9*", "bx\u00e9z"));
}

// A link back up the tree would make "**" walk forever; each directory is entered once per path.
TEST(Glob, LinkLoopsEnd) {
  testkit::TempDir dir;
  testkit::write_file(dir.path() / "a/x.txt", "");
  std::filesystem::create_directory_symlink(dir.path(), dir.path() / "a/up");
  // Only bounds are checked: a/x.txt must turn up, and paths through a/up may repeat it a few
  // times.
  auto found = glob_paths(*GlobPattern::parse(dir.path().string() + "/**/*.txt"));
  EXPECT_FALSE(found.empty());
  EXPECT_LT(found.size(), 10u);
}

TEST(Glob, ParseErrorsAndWalkOrder) {
  // Refused are an unclosed bracket, three stars in a row, and "**" sharing a component with other
  // text.
  EXPECT_FALSE(GlobPattern::parse("/a/[bc").has_value());
  EXPECT_FALSE(GlobPattern::parse("/a/***").has_value());
  EXPECT_FALSE(GlobPattern::parse("/a/x**").has_value());
  EXPECT_TRUE(GlobPattern::parse("/a/[!b]*/**/?.txt").has_value());

  testkit::TempDir dir;
  for (auto f : {"b.txt", "a.txt", ".h.txt", "sub/c.txt", "sub/x/d.txt", "sub/e.md", "Z.txt"})
    testkit::write_file(dir.path() / f, "");
  auto rel = [&](const std::string& pat) {
    std::vector<std::string> out;
    for (const auto& p : glob_paths(*GlobPattern::parse(dir.path().string() + "/" + pat)))
      out.push_back(p.lexically_relative(dir.path()).string());
    return out;
  };
  // Results come in byte order ('.' before 'Z' before 'a'), not creation order, and a star also
  // matches a leading dot.
  EXPECT_EQ(rel("*.txt"), (std::vector<std::string>{".h.txt", "Z.txt", "a.txt", "b.txt"}));
  EXPECT_EQ(rel("**/*.txt"), (std::vector<std::string>{".h.txt", "Z.txt", "a.txt", "b.txt",
                                                       "sub/c.txt", "sub/x/d.txt"}));
  // A directory is a valid result here; keeping only regular files is left to collect_files.
  EXPECT_EQ(rel("sub"), (std::vector<std::string>{"sub"}));
  EXPECT_EQ(rel("s?b/[a-d].*"), (std::vector<std::string>{"sub/c.txt"}));
}

}  // namespace
}  // namespace vesk::search
