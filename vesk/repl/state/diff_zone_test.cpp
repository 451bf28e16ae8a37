// Hunk headers and the diff zone of a tool result.
#include "vesk/repl/state/diff_zone.h"

#include <gtest/gtest.h>

namespace vesk::repl {
namespace {

using Nums = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

// Checks header parsing against a table of accepted and refused lines, then the line kinds, then a
// whole zone from parsing through marking to restoring. The zone test runs as one sequence: its
// later checks depend on the cursor position and marks left by the earlier steps.
TEST(HunkHeader, ParsesTheTwoStartLines) {
  struct Case {
    const char* line;
    Nums want;
  } cases[] = {
      {"@@ -12,5 +12,7 @@ int main()", Nums{{12, 12}}},
      {"@@ -1 +1 @@", Nums{{1, 1}}},
      {"@@ -0,0 +1,3 @@", Nums{{0, 1}}},
      {"@@  -3,2\t+4,1  @@", Nums{{3, 4}}},
      {"@@ --7 ++8", Nums{{7, 8}}},  // no closing marks, repeated signs
      {"@@ -+7 +9 @@", Nums{{7, 9}}},
      {"@@@ -1 +1 @@@", std::nullopt},
      {"@@ -1 @@", std::nullopt},
      {"@@ -a +1 @@", std::nullopt},
      {"@@ -1x +1 @@", std::nullopt},
      {"@@ - +1 @@", std::nullopt},
      {"@@ -99999999999999999999 +1 @@", std::nullopt},
      {"@@", std::nullopt},
      {"@@-1 +1 @@", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hunk_header::parse(c.line), c.want) << c.line;
}

TEST(HunkHeader, LineKinds) {
  EXPECT_EQ(classify_diff_line("@@"), DiffLineKind::HunkHeader);
  EXPECT_EQ(classify_diff_line("@"), DiffLineKind::Context);
  EXPECT_EQ(classify_diff_line("--- a/x"), DiffLineKind::FileHeader);
  // Two bytes are too few for a file header, so the single "-" decides.
  EXPECT_EQ(classify_diff_line("--"), DiffLineKind::Removed);
  EXPECT_EQ(classify_diff_line("\\ No newline at end of file"), DiffLineKind::Marker);
  EXPECT_EQ(classify_diff_line(""), DiffLineKind::Context);
  EXPECT_EQ(classify_diff_line("diff --git a/x b/x"), DiffLineKind::Context);
}

TEST(DiffZone, OneHunkPerHeaderAndTheStatusLine) {
  const std::vector<std::string> lines{
      "--- a/f",     "+++ b/f", "@@ -1 +1 @@",   "-a", "+b", "@@ bad",
      "@@ -5 +5 @@", " c",      "@@ -9,2 +9 @@", "-d"};
  DiffZone z = DiffZone::parse(lines);
  ASSERT_EQ(z.hunks.size(), 3u);
  EXPECT_EQ(z.hunks[0], (Hunk{2, 6, 1, 1, HunkDecision::Pending}));
  EXPECT_EQ(z.hunks[1], (Hunk{6, 8, 5, 5, HunkDecision::Pending}));
  EXPECT_EQ(z.hunks[2], (Hunk{8, 10, 9, 9, HunkDecision::Pending}));
  EXPECT_EQ(z.status_line(), "hunks: ▶1·  2·  3·");
  z.select_next();
  z.mark(HunkDecision::Accepted);
  z.select_next();
  z.select_next();  // stays on the last
  z.mark(HunkDecision::Rejected);
  EXPECT_EQ(z.status_line(), "hunks:  1·  2✓ ▶3✗");
  z.select_prev();
  z.select_prev();
  // From the third hunk two steps reach index 0; this one must stay there.
  z.select_prev();
  EXPECT_EQ(z.cursor, 0u);

  const auto marks = z.decided();
  DiffZone fresh = DiffZone::parse(lines);
  // Index 99 matches no header and is ignored. The first mark can be left out because it is
  // Pending, which a fresh parse already gives.
  fresh.restore({{99, HunkDecision::Accepted}, marks[1], marks[2]});
  EXPECT_EQ(fresh.decided(), marks);
  EXPECT_TRUE(DiffZone::parse({"plain", "@@ nope"}).hunks.empty());
  EXPECT_EQ(DiffZone{}.status_line(), "");
}

}  // namespace
}  // namespace vesk::repl
