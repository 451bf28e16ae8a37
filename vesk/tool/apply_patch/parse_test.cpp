// The patch reader: headers, hunk header rules, range messages and where hunks end.
#include "vesk/tool/apply_patch/parse.h"

#include <gtest/gtest.h>

namespace vesk::tool::apply_patch {
namespace {

using K = HunkLine::Kind;

// These tests feed patch text to the reader and compare the records or error messages that come
// back, from single header lines up to whole patches. The small parsers are called directly first;
// the later tests go through parse_unified_patch, which skips text outside sections and either
// returns every section or one error for the whole patch. Most cases sit in tables, with the
// offending input printed on failure. For path headers, a tab ends the path, one "a/" or "b/" is
// dropped ("a/b/x" gives "b/x"), and an empty path gives no value.
TEST(PatchParse, PathHeaders) {
  struct Row {
    const char* line;
    std::optional<std::string> path;
  } rows[] = {
      {"--- a/src/x.txt", "src/x.txt"},
      {"+++ b/src/x.txt\t2024-01-01 10:00:00.000 +0100", "src/x.txt"},
      {"--- /dev/null", "/dev/null"},
      {"--- /dev/null\t1970-01-01 00:00:00 +0000", "/dev/null"},
      {"--- ", std::nullopt},
      {"--- x\t", "x"},
      {"--- a/b/x", "b/x"},
      {"+++ plain/name.c", "plain/name.c"},
      {"--- a", "a"},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_path_header(r.line), r.path) << r.line;
  // The prefix alone strips to an empty view, and a letter other than a or b is part of the path.
  EXPECT_EQ(strip_ab_prefix("b/"), "");
  EXPECT_EQ(strip_ab_prefix("c/x"), "c/x");
}

TEST(PatchParse, HunkHeadersAndRanges) {
  using H = HunkHeader;
  // A range without a comma has count 1, so "-3" reads as start 3, count 1.
  EXPECT_EQ(parse_hunk_header("@@ -3 +3,2 @@"), (H{3, 1, 3, 2}));
  // Leading blanks, runs of blanks between the parts and a trailing carriage return are tolerated,
  // and a zero start with a zero count is kept as written.
  EXPECT_EQ(parse_hunk_header("  @@  -0,0   +1,4 @@ \r"), (H{0, 0, 1, 4}));
  // One plus sign before the number is accepted, so "-+7,2" starts at 7, while a second minus is
  // refused in the table below.
  EXPECT_EQ(parse_hunk_header("@@ -+7,2 +1 @@"), (H{7, 2, 1, 1}));
  // git's section heading after the closing marker is not part of the header.
  EXPECT_EQ(parse_hunk_header("@@ -1,3 +1,4 @@ fn main()"), (H{1, 3, 1, 4}));
  // The first "@@" after the ranges closes the header; a later one belongs to the heading.
  EXPECT_EQ(parse_hunk_header("@@ -2,7 +2,7 @@ line 1 @@ x"), (H{2, 7, 2, 7}));
  // A header of the wrong shape, such as one or three ranges, is quoted whole, while a bad number
  // or sign quotes just its own range. 18446744073709551616 is one more than a 64-bit unsigned
  // value can hold and is refused instead of wrapping to 0.
  struct Row {
    const char* line;
    const char* error;
  } rows[] = {
      {"@@ -1,3 +1,4 fn main()", "invalid hunk header: @@ -1,3 +1,4 fn main()"},
      {"@@  @@ f", "invalid hunk header: @@  @@ f"},
      {"@@@ -1 +1 @@", "invalid hunk header: @@@ -1 +1 @@"},
      {"@@ @@", "invalid hunk header: @@ @@"},
      {"@@ -1 @@", "invalid hunk header: @@ -1 @@"},
      {"@@ -1 +1 +1 @@", "invalid hunk header: @@ -1 +1 +1 @@"},
      {"@@ 1,3 +1,4 @@", "expected '-' range in '1,3'"},
      {"@@ -1,3 1,4 @@", "expected '+' range in '1,4'"},
      {"@@ -x,3 +1,4 @@", "invalid range start in '-x,3'"},
      {"@@ -1, +1,4 @@", "invalid range count in '-1,'"},
      {"@@ --1 +1 @@", "invalid range start in '--1'"},
      {"@@ -18446744073709551616 +1 @@", "invalid range start in '-18446744073709551616'"},
      {"@@ -1,2 +1,x @@", "invalid range count in '+1,x'"},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_hunk_header(r.line).error(), r.error) << r.line;
  // An empty span is reported as an error, so lines[0] must not be read before the size is
  // checked.
  EXPECT_EQ(parse_hunk({}).error(), "missing hunk header");
}

// The counts in a hunk header do not decide where the body ends. The first header here claims 99
// old lines and 1 new one, yet its body runs until a line that cannot belong to a hunk.
TEST(PatchParse, HunkBodiesEndWhereTheirLinesEnd) {
  auto patches = parse_unified_patch(
      "preamble text\n"
      "diff --git a/x b/x\nindex 1..2 100644\n"
      "--- a/x\r\n+++ b/x\r\n"
      "@@ -1,99 +1,1 @@\n ctx\n\n-old\n\\ No newline at end of file\n+\n+new\n"
      "between hunks\n"
      "@@ -9 +9 @@\n-a\n+b\n"
      "diff --git a/y b/y\n--- a/y\n+++ b/y\n"
      "--- /dev/null\n+++ b/z\n@@ -0,0 +1 @@\n+z");
  ASSERT_TRUE(patches) << patches.error();
  // The bare "diff --git" lines add no sections of their own: x, y and z each count once.
  ASSERT_EQ(patches->size(), 3u);
  const FilePatch& x = (*patches)[0];
  EXPECT_EQ(x.old_path, "x");
  ASSERT_EQ(x.hunks.size(), 2u);
  EXPECT_EQ(x.hunks[0].old_start, 1u);
  // The wholly empty line after "ctx" leaves no entry, while a lone "+" is an added empty line.
  // The CRLF headers above still give plain paths.
  EXPECT_EQ(x.hunks[0].lines,
            (std::vector<HunkLine>{
                {K::Context, "ctx"}, {K::Removed, "old"}, {K::Added, ""}, {K::Added, "new"}}));
  // The "between hunks" line closes the first hunk but not the section, so the next "@@" adds a
  // second hunk to x.
  EXPECT_EQ(x.hunks[1].lines, (std::vector<HunkLine>{{K::Removed, "a"}, {K::Added, "b"}}));
  // A section with both path headers but no hunks is kept, not dropped.
  EXPECT_TRUE((*patches)[1].hunks.empty());
  EXPECT_EQ((*patches)[2].old_path, "/dev/null");
  EXPECT_EQ((*patches)[2].hunks[0].old_start, 0u);
  EXPECT_EQ((*patches)[2].hunks[0].lines, (std::vector<HunkLine>{{K::Added, "z"}}));

  // A hunk header with no file section before it is skipped like other outside text, giving an
  // empty list and no error.
  EXPECT_EQ(parse_unified_patch("no sections here\n@@ -1 +1 @@\n")->size(), 0u);
  EXPECT_EQ(parse_unified_patch("--- a/x\nnot plus\n").error(), "expected +++ header after ---");
  // A removed line whose text begins with "-- " is read as the next section.
  EXPECT_EQ(parse_unified_patch("--- a/x\n+++ b/x\n@@ -1 +1 @@\n--- old comment\n+new\n").error(),
            "expected +++ header after ---");
  // The heading "f()" after the closing marker must not keep the hunk from being recognised.
  EXPECT_EQ((*parse_unified_patch("--- a/x\n+++ b/x\n@@ -1 +1 @@ f()\n-a\n+b\n"))[0].hunks.size(),
            1u);
  // A non-ASCII first character ends the hunk; the rest of the section is skipped.
  auto ended = parse_unified_patch("--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n\xc3\xa9t\xc3\xa9\n+b\n");
  // "+b" comes after the line that ended the hunk, so it is not picked up again.
  EXPECT_EQ((*ended)[0].hunks[0].lines, (std::vector<HunkLine>{{K::Removed, "a"}}));
}

// The marker says nothing about its side, so the kind of the line before it decides: removed sets
// the old flag, added the new one, context both. With no line before it, neither flag is set.
TEST(PatchParse, NoNewlineMarkersNameTheSideOfTheLineBefore) {
  struct Row {
    const char* body;
    bool old_no_newline, new_no_newline;
  } rows[] = {
      {"-a\n\\ No newline at end of file\n+a\n", true, false},
      {"-a\n+a\n\\ No newline at end of file\n", false, true},
      {"-a\n\\ No newline at end of file\n+b\n\\ No newline at end of file\n", true, true},
      {" a\n\\ No newline at end of file\n", true, true},
      {"\\ No newline at end of file\n-a\n", false, false},
      {"-a\n+b\n", false, false},
  };
  for (const auto& r : rows) {
    // The header stays fixed at one line per side, so the flags can come from the body alone.
    auto p = parse_unified_patch(std::string("--- a/x\n+++ b/x\n@@ -1 +1 @@\n") + r.body);
    ASSERT_TRUE(p) << r.body;
    EXPECT_EQ((*p)[0].hunks[0].old_no_newline, r.old_no_newline) << r.body;
    EXPECT_EQ((*p)[0].hunks[0].new_no_newline, r.new_no_newline) << r.body;
  }
}

// A section may consist of git's header lines alone, in which case paths, move and mode must come
// from them. Quoted names are unescaped to raw bytes: octal 303 and 251 become 0xC3 and 0xA9.
TEST(PatchParse, GitExtendedHeaders) {
  using M = FilePatch::Move;
  struct Row {
    const char* name;
    std::string text;
    std::optional<std::string> old_path, new_path;
    M move;
    std::size_t hunks;
  } rows[] = {
      {"pure rename",
       "diff --git a/old.txt b/dir/new.txt\nsimilarity index 100%\nrename from old.txt\n"
       "rename to dir/new.txt\n",
       "old.txt", "dir/new.txt", M::Rename, 0},
      {"rename with changes",
       "diff --git a/o b/n\nsimilarity index 80%\nrename from o\nrename to n\nindex 1..2 100644\n"
       "--- a/o\n+++ b/n\n@@ -1 +1 @@\n-a\n+b\n",
       "o", "n", M::Rename, 1},
      {"copy", "diff --git a/o b/c\nsimilarity index 100%\ncopy from o\ncopy to c\n", "o", "c",
       M::Copy, 0},
      {"quoted names",
       "diff --git \"a/\\303\\251\" \"b/t\\tb\"\nsimilarity index 100%\n"
       "rename from \"\\303\\251\"\nrename to \"t\\tb\"\n",
       "\xc3\xa9", "t\tb", M::Rename, 0},
      {"empty new file", "diff --git a/e.txt b/e.txt\nnew file mode 100644\nindex 0..e69\n",
       "/dev/null", "e.txt", M::None, 0},
      {"empty file deleted", "diff --git a/sub/e b/sub/e\ndeleted file mode 100644\nindex e69..0\n",
       "sub/e", "/dev/null", M::None, 0},
      {"quoted ---", "--- \"a/\\303\\251\"\n+++ \"b/\\303\\251\"\n@@ -1 +1 @@\n-a\n+b\n",
       "\xc3\xa9", "\xc3\xa9", M::None, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto p = parse_unified_patch(r.text);
    ASSERT_TRUE(p) << p.error();
    // When a git header is followed by "---" and "+++", both describe one file and must merge into
    // one section, as in "rename with changes".
    ASSERT_EQ(p->size(), 1u);
    EXPECT_EQ((*p)[0].old_path, r.old_path);
    EXPECT_EQ((*p)[0].new_path, r.new_path);
    EXPECT_EQ((*p)[0].move, r.move);
    EXPECT_EQ((*p)[0].hunks.size(), r.hunks);
  }
  // A mode change alone is a section of its own file, without hunks; with a "---" section the
  // mode goes with it. Headers that cannot be applied refuse the patch.
  auto mode_only = parse_unified_patch("diff --git a/x b/x\nold mode 100644\nnew mode 100755\n");
  ASSERT_TRUE(mode_only && mode_only->size() == 1u);
  // The mode digits are read as octal, hence the leading zero in the expected literal.
  EXPECT_EQ(
      (*mode_only)[0],
      (FilePatch{{}, "x", "x", FilePatch::Move::None, std::optional<std::uint32_t>(0100755)}));
  auto with_lines = parse_unified_patch(
      "diff --git a/y b/y\nold mode 100755\nnew mode 100644\n--- a/y\n+++ b/y\n@@ -1 +1 "
      "@@\n-a\n+b\n");
  ASSERT_TRUE(with_lines && with_lines->size() == 1u);
  EXPECT_EQ((*with_lines)[0].new_mode, 0100644u);
  EXPECT_EQ((*with_lines)[0].hunks.size(), 1u);
  // A stray character inside the digits refuses the patch; the mode is not cut short at "10".
  EXPECT_EQ(parse_unified_patch("diff --git a/x b/x\nold mode 100644\nnew mode 10x755\n").error(),
            "invalid mode line: new mode 10x755");
  // An index line alone asks for no change, so it makes no section.
  EXPECT_EQ(parse_unified_patch("diff --git a/x b/x\nindex 1..2 100644\n")->size(), 0u);
  // Binary content is refused with an error, since skipping it would leave part of the patch
  // silently undone.
  EXPECT_EQ(parse_unified_patch("diff --git a/i.png b/i.png\nindex 1..2\nBinary files a/i.png and "
                                "b/i.png differ\n")
                .error(),
            "cannot apply a binary patch: diff --git a/i.png b/i.png");
  // A rename needs both of its names; "rename from" without "rename to" refuses the patch.
  EXPECT_EQ(parse_unified_patch("diff --git a/o b/n\nrename from o\n").error(),
            "incomplete rename or copy header: diff --git a/o b/n");
  // An empty new file has no "+++" line, so its name comes from the "diff --git" line, where x and
  // y disagree.
  EXPECT_EQ(parse_unified_patch("diff --git a/x b/y\nnew file mode 100644\n").error(),
            "cannot tell which file this header names: diff --git a/x b/y");
}

}  // namespace
}  // namespace vesk::tool::apply_patch
