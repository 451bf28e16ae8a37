// The patch reader: headers, hunk header rules, range messages and where hunks end.
#include "vesk/tool/apply_patch/parse.h"

#include <gtest/gtest.h>

namespace vesk::tool::apply_patch {
namespace {

using K = HunkLine::Kind;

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
  EXPECT_EQ(strip_ab_prefix("b/"), "");
  EXPECT_EQ(strip_ab_prefix("c/x"), "c/x");
}

TEST(PatchParse, HunkHeadersAndRanges) {
  using H = HunkHeader;
  EXPECT_EQ(parse_hunk_header("@@ -3 +3,2 @@"), (H{3, 1, 3, 2}));
  EXPECT_EQ(parse_hunk_header("  @@  -0,0   +1,4 @@ \r"), (H{0, 0, 1, 4}));
  EXPECT_EQ(parse_hunk_header("@@ -+7,2 +1 @@"), (H{7, 2, 1, 1}));
  struct Row {
    const char* line;
    const char* error;
  } rows[] = {
      {"@@ -1,3 +1,4 @@ fn main()", "invalid hunk header: @@ -1,3 +1,4 @@ fn main()"},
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
  EXPECT_EQ(parse_hunk({}).error(), "missing hunk header");
}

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
  ASSERT_EQ(patches->size(), 3u);
  const FilePatch& x = (*patches)[0];
  EXPECT_EQ(x.old_path, "x");
  ASSERT_EQ(x.hunks.size(), 2u);
  EXPECT_EQ(x.hunks[0].old_start, 1u);
  EXPECT_EQ(x.hunks[0].lines,
            (std::vector<HunkLine>{
                {K::Context, "ctx"}, {K::Removed, "old"}, {K::Added, ""}, {K::Added, "new"}}));
  EXPECT_EQ(x.hunks[1].lines, (std::vector<HunkLine>{{K::Removed, "a"}, {K::Added, "b"}}));
  EXPECT_TRUE((*patches)[1].hunks.empty());
  EXPECT_EQ((*patches)[2].old_path, "/dev/null");
  EXPECT_EQ((*patches)[2].hunks[0].old_start, 0u);
  EXPECT_EQ((*patches)[2].hunks[0].lines, (std::vector<HunkLine>{{K::Added, "z"}}));

  EXPECT_EQ(parse_unified_patch("no sections here\n@@ -1 +1 @@\n")->size(), 0u);
  EXPECT_EQ(parse_unified_patch("--- a/x\nnot plus\n").error(), "expected +++ header after ---");
  // A removed line whose text begins with "-- " is read as the next section.
  EXPECT_EQ(parse_unified_patch("--- a/x\n+++ b/x\n@@ -1 +1 @@\n--- old comment\n+new\n").error(),
            "expected +++ header after ---");
  EXPECT_EQ(parse_unified_patch("--- a/x\n+++ b/x\n@@ -1 +1 @@ f()\n").error(),
            "invalid hunk header: @@ -1 +1 @@ f()");
  // A non-ASCII first character ends the hunk; the rest of the section is skipped.
  auto ended = parse_unified_patch("--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n\xc3\xa9t\xc3\xa9\n+b\n");
  EXPECT_EQ((*ended)[0].hunks[0].lines, (std::vector<HunkLine>{{K::Removed, "a"}}));
}

}  // namespace
}  // namespace vesk::tool::apply_patch
