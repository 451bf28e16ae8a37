// grep, glob and list: argument rules, paging and limits, and what the ignore rules hide.
#include <sys/stat.h>

#include "vesk/tool/files/files_test_util.h"

namespace vesk::tool::files {
namespace {
using nlohmann::json;

using GrepTool = FilesTest;

std::string many(int n, const char* word) {
  std::string s;
  for (int i = 0; i < n; ++i) s += std::string(word) + " " + std::to_string(i) + "\n";
  return s;
}

// Tool output carries no newline after its last line, hence the plus one. An empty string
// therefore counts as one line, not zero.
std::size_t line_count(const std::string& s) { return std::count(s.begin(), s.end(), '\n') + 1; }

TEST_F(GrepTool, ArgumentsAndRegexCheck) {
  EXPECT_EQ(call(grep, json::object()).content, "tool error [input]: missing field 'pattern'");
  // Only the prefix is compared below, since the rest of the message is the regex library's own
  // wording.
  auto bad = call(grep, {{"pattern", "(unbalanced"}});
  EXPECT_TRUE(bad.is_error);
  EXPECT_TRUE(bad.content.starts_with("invalid regex: ")) << bad.content;
  // Finding nothing is a success, and its text depends on the mode: a phrase for content, a bare
  // zero for count.
  EXPECT_EQ(call(grep, {{"pattern", "zzz"}}), ToolOutput::ok("(no matches)"));
  EXPECT_EQ(call(grep, {{"pattern", "zzz"}, {"output_mode", "count"}}), ToolOutput::ok("0"));
}

TEST_F(GrepTool, PagingAndModes) {
  // The three engines must be interchangeable, so each runs the same checks against the same
  // expected text; the trace names the engine that differs.
  for (const char* engine : {"builtin", "grep", "rg"}) {
    SCOPED_TRACE(engine);
    put("big.txt", many(400, "hit"));
    // Without head_limit, 400 matches are cut to 250. The cut adds no notice: a "showing" line
    // would break both the count and the search for that word.
    auto def = call(grep, {{"pattern", "hit"}, {"engine", engine}});
    EXPECT_EQ(line_count(def.content), 250u);
    EXPECT_EQ(def.content.find("showing"), std::string::npos);
    put("big.txt", many(100, "hit"));
    auto page = call(grep, {{"pattern", "hit"},
                            {"engine", engine},
                            {"head_limit", 10},
                            {"offset", 20},
                            {"output_mode", "Count"}});
    EXPECT_EQ(line_count(page.content), 10u);
    EXPECT_TRUE(page.content.starts_with((cwd / "big.txt").string() + ":>21: hit 20"));
    // Here head_limit 0 lifts the limit instead of asking for nothing, so all 100 matches are
    // counted.
    EXPECT_EQ(
        call(grep,
             {{"pattern", "hit"}, {"engine", engine}, {"head_limit", 0}, {"output_mode", "count"}}),
        ToolOutput::ok("100"));
    // A negative limit is no error. The 100 matches also lie under the default of 250, so the full
    // count is expected.
    EXPECT_EQ(
        call(
            grep,
            {{"pattern", "hit"}, {"engine", engine}, {"head_limit", -5}, {"output_mode", "count"}}),
        ToolOutput::ok("100"));
    // The default limit holds in count mode too: 1000 matching lines are reported as 250, so a
    // true total needs head_limit 0, as in the calls above.
    put("big.txt", many(1000, "hit"));
    EXPECT_EQ(call(grep, {{"pattern", "hit"}, {"engine", engine}, {"output_mode", "count"}}),
              ToolOutput::ok("250"));
    // The only text here is upper case, so the file is listed only if case_insensitive took
    // effect. The 1000 hits in big.txt still give its name just once.
    put("other.txt", "HIT\n");
    EXPECT_EQ(call(grep, {{"pattern", "hit"},
                          {"engine", engine},
                          {"case_insensitive", true},
                          {"head_limit", 0},
                          {"output_mode", "files_with_matches"}}),
              ToolOutput::ok((cwd / "big.txt").string() + "\n" + (cwd / "other.txt").string()));
    // Leaves big.txt as the only file when the next engine starts its round.
    std::filesystem::remove(cwd / "other.txt");
  }
}

TEST_F(GrepTool, HugeLimitsDoNotWrapRound) {
  // Added in 64 bits, both pairs below overflow: UINT64_MAX + 1 becomes 0 and 2 + UINT64_MAX
  // becomes 1. An end computed that way would cut off real matches or fall before the offset.
  put("h.txt", many(5, "hit"));
  for (auto [limit, offset] :
       {std::pair{UINT64_MAX, std::uint64_t{1}}, {std::uint64_t{2}, UINT64_MAX}}) {
    auto out = call(
        grep,
        {{"pattern", "hit"}, {"engine", "builtin"}, {"head_limit", limit}, {"offset", offset}});
    EXPECT_FALSE(out.is_error);
    EXPECT_EQ(out.content.find("showing"), std::string::npos) << out.content;
  }
  // Five matches less the one skipped leave four, which proves that the largest limit really means
  // no cut.
  EXPECT_EQ(line_count(call(grep, {{"pattern", "hit"},
                                   {"engine", "builtin"},
                                   {"head_limit", UINT64_MAX},
                                   {"offset", 1}})
                           .content),
            4u);
}

TEST_F(GrepTool, ContextSeparatorsAndIgnoredRecords) {
  // The matcher notices only ignore files that existed when it was loaded.
  put(".veskignore", "skipped/\n");
  put("c.txt", "x\nmatch one\nx\nx\nx\nx\nx\nx\nmatch two\nx\n");
  auto out = call(grep, {{"pattern", "match"}, {"engine", "builtin"}, {"context_lines", 1}});
  std::string p = (cwd / "c.txt").string();
  EXPECT_EQ(out.content, p + ": 1: x\n" + p + ":>2: match one\n" + p + ": 3: x\n" + p +
                             ": 8: x\n--\n" + p + ":>9: match two\n" + p + ": 10: x");
  // This third match lies under the ignored directory, so the count must stay at 2.
  put("skipped/s.txt", "match three\n");
  EXPECT_EQ(call(grep, {{"pattern", "match"}, {"engine", "builtin"}, {"output_mode", "count"}}),
            ToolOutput::ok("2"));
}

using GlobTool = FilesTest;

TEST_F(GlobTool, LimitsAndIgnore) {
  for (int i = 0; i < 3; ++i) put("t" + std::to_string(i) + ".txt", "");
  put("sub/deep.txt", "");
  put("sub/x.md", "");
  put(".veskignore", "hidden/\n");
  put("hidden/h.txt", "");
  std::string c = cwd.string();
  // A single star does not cross a slash, so sub/deep.txt is absent.
  EXPECT_EQ(call(glob, {{"pattern", "*.txt"}}),
            ToolOutput::ok(c + "/t0.txt\n" + c + "/t1.txt\n" + c + "/t2.txt"));
  // Limit 0 still yields one path before the notice; unlike grep's head_limit, it does not mean
  // unlimited.
  EXPECT_EQ(call(glob, {{"pattern", "**/*.txt"}, {"limit", 0}}),
            ToolOutput::ok(c + "/sub/deep.txt\n... (limit 0 reached)"));
  // Directories match as well as files.
  EXPECT_EQ(call(glob, {{"pattern", "sub"}}), ToolOutput::ok(c + "/sub"));
  EXPECT_EQ(call(glob, {{"pattern", "*.none"}}), ToolOutput::ok("(no matches)"));
  auto bad = call(glob, {{"pattern", "[oops"}});
  EXPECT_TRUE(bad.is_error);
  EXPECT_TRUE(bad.content.starts_with("invalid glob pattern: ")) << bad.content;
  // Naming the ignored directory in the pattern does not bring its files back.
  EXPECT_EQ(call(glob, {{"pattern", "hidden/*"}}), ToolOutput::ok("(no matches)"));
  // The whole set in path order, where "sub/" sorts before "t0"; hidden/h.txt stays out here too.
  EXPECT_EQ(
      call(glob, {{"pattern", "**/*.txt"}, {"limit", 5000}}),
      ToolOutput::ok(c + "/sub/deep.txt\n" + c + "/t0.txt\n" + c + "/t1.txt\n" + c + "/t2.txt"));
  put("home.txt", "");
  testkit::write_file(home.path() / "h.txt", "");
  // The tilde leads to the test's home directory, so the result lies outside the working
  // directory.
  EXPECT_EQ(call(glob, {{"pattern", "~/h.txt"}}), ToolOutput::ok((home.path() / "h.txt").string()));
}

using ListTool = FilesTest;

TEST_F(ListTool, EntriesSizesAndDepth) {
  put("README.md", std::string(512, 'x'));
  put("B.txt", "");
  put("a.txt", "");
  put(".env", "");
  put("src/one.c", "");
  put("src/two.c", "");
  put("src/inner/three.c", "");
  std::filesystem::create_directory_symlink(cwd / "src", cwd / "link");
  std::string out = call(list, {{"path", "."}}).content;
  // Entries sort by byte value, so capitals precede lower case, and .env is left out. The link is
  // not followed: it shows as a file whose size is the length of its target path. At the default
  // depth inner/ is counted but not opened.
  EXPECT_EQ(out,
            "file       0B  B.txt\n"
            "file     512B  README.md\n"
            "file       0B  a.txt\n"
            "file      " +
                std::to_string((cwd / "src").string().size()) +
                "B  link\n"
                "dir            src/  (3 items)\n"
                "  dir            inner/  (1 items)\n"
                "  file       0B  one.c\n"
                "  file       0B  two.c");
  // Depth 0 lists the named directory's own entries and opens none of its subdirectories.
  EXPECT_EQ(call(list, {{"path", "src"}, {"max_depth", 0}}).content,
            "dir            inner/  (1 items)\nfile       0B  one.c\nfile       0B  two.c");
  EXPECT_EQ(call(list, {{"path", "a.txt"}}), ToolOutput::err("'a.txt' is not a directory"));
  // Both entries here are ones the listing hides, so a directory that is not empty on disk still
  // reads as empty.
  put("only/.git/x", "");
  put("only/.env", "");
  EXPECT_EQ(call(list, {{"path", "only"}}), ToolOutput::ok("(empty directory)"));
}

TEST_F(ListTool, UnreadableAndTruncated) {
  put("locked/x", "");
  ::chmod((cwd / "locked").c_str(), 0);
  // Root ignores permission bits and could list the directory, so the expectation holds only for
  // other users.
  if (::geteuid() != 0) {
    // One unreadable directory does not fail the call: its line stays, with 0 items, and the error
    // follows as a line of its own.
    EXPECT_EQ(call(list, {{"path", "."}}),
              ToolOutput::ok("dir             locked/  (0 items)\n"
                             "./locked: error: Permission denied (os error 13)"));
  }
  ::chmod((cwd / "locked").c_str(), 0755);
  // Starting at 10000 keeps every name the same width; 2100 files are 100 more than the listing
  // shows.
  for (int i = 0; i < 2100; ++i) put("many/f" + std::to_string(10000 + i), "");
  std::string out = call(list, {{"path", "many"}}).content;
  // 2000 entries plus the truncation notice.
  EXPECT_EQ(line_count(out), 2001u);
  EXPECT_TRUE(out.ends_with("\n... (truncated at 2000 entries)"));
}

}  // namespace
}  // namespace vesk::tool::files
