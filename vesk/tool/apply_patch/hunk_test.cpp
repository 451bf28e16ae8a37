// Hunk placement and application, and the multi-hunk text agreeing with hunk-by-hunk joins.
#include "vesk/tool/apply_patch/hunk.h"

#include <gtest/gtest.h>

#include <random>

#include "vesk/tool/apply_patch/parse.h"

namespace vesk::tool::apply_patch {
namespace {

using K = HunkLine::Kind;

Hunk hunk(std::uint64_t start, std::vector<HunkLine> lines) { return {std::move(lines), start}; }

TEST(PatchHunk, NearestMatchWinsAndTheLowerOneAtATie) {
  std::vector<std::string_view> text = {"x", "a", "x", "b", "x", "a", "x"};
  std::vector<std::string> old = {"x"};
  EXPECT_EQ(find_hunk_position(text, old, 4), 2u);  // hint 3: 2 and 4 tie, the lower wins
  EXPECT_EQ(find_hunk_position(text, old, 5), 4u);
  EXPECT_EQ(find_hunk_position(text, old, 100), 6u);
  EXPECT_EQ(find_hunk_position(text, std::vector<std::string>{"a", "x"}, 1), 1u);
  EXPECT_EQ(find_hunk_position(text, std::vector<std::string>{"a", "x"}, 6), 5u);
  EXPECT_EQ(find_hunk_position(text, std::vector<std::string>{"b", "b"}, 1), std::nullopt);
  EXPECT_EQ(find_hunk_position(text, std::vector<std::string>(8, "x"), 1), std::nullopt);
  // Without old lines the index is the old start, clamped.
  EXPECT_EQ(find_hunk_position(text, {}, 0), 0u);
  EXPECT_EQ(find_hunk_position(text, {}, 3), 3u);
  EXPECT_EQ(find_hunk_position(text, {}, 70), 7u);
  EXPECT_FALSE(matches_at(text, 6, std::vector<std::string>{"x", "x"}));
}

TEST(PatchHunk, ApplyKeepsEveryLinesEndAndGivesAddedLinesTheFilesOwn) {
  struct Row {
    const char* text;
    Hunk h;
    std::string want;
  } rows[] = {
      {"a\r\nb\r\nc\r\n", hunk(2, {{K::Context, "b"}, {K::Removed, "c"}, {K::Added, "C"}}),
       "a\r\nb\r\nC\r\n"},
      // Context lines keep their own ends; added lines take the ending most lines have.
      {"a\r\nb\nc\r\nd\r\n", hunk(1, {{K::Context, "a"}, {K::Context, "b"}, {K::Added, "x"}}),
       "a\r\nb\nx\r\nc\r\nd\r\n"},
      {"a\nb\r\nc\n", hunk(2, {{K::Removed, "b"}, {K::Added, "B"}}), "a\nB\nc\n"},
      // A last line without an end keeps it so unless the patch writes past it.
      {"a\nb", hunk(1, {{K::Removed, "a"}, {K::Added, "A"}}), "A\nb"},
      {"a\r\nb", hunk(1, {{K::Removed, "a"}, {K::Added, "A"}}), "A\r\nb"},
      {"a\r\nb", hunk(2, {{K::Context, "b"}, {K::Added, "c"}}), "a\r\nb\r\nc\r\n"},
      {"a\nb\n", hunk(1, {{K::Removed, "a"}, {K::Removed, "b"}}), "\n"},
      {"a\nb", hunk(1, {{K::Removed, "a"}, {K::Removed, "b"}}), ""},
      {"", hunk(0, {{K::Added, "new"}}), "new\n"},
      {"a\nb\n", hunk(1, {{K::Added, "after a"}}), "a\nafter a\nb\n"},
      {"a\nb\n", hunk(0, {{K::Added, "top"}}), "top\na\nb\n"},
      {"a\r\nb", hunk(1, {}), "a\r\nb"},
      {"q\r\n", hunk(1, {{K::Context, "q"}, {K::Added, "r\r\r"}}), "q\r\nr\r\r\r\n"},
  };
  for (const auto& r : rows) EXPECT_EQ(apply_hunk(r.text, r.h), r.want) << r.text;
  // "\ No newline at end of file" on the new side of a hunk that ends the file.
  auto bare = [](Hunk h) {
    h.new_no_newline = true;
    return h;
  };
  struct Marked {
    const char* text;
    Hunk h;
    std::string want;
  } marked[] = {
      {"a\nb\n", bare(hunk(2, {{K::Removed, "b"}, {K::Added, "B"}})), "a\nB"},
      {"a\nb", bare(hunk(2, {{K::Removed, "b"}, {K::Added, "B"}})), "a\nB"},
      {"a\nb\n", bare(hunk(1, {{K::Context, "a"}, {K::Context, "b"}})), "a\nb"},
      {"a\n", bare(hunk(1, {{K::Removed, "a"}, {K::Added, ""}})), ""},
      {"", bare(hunk(0, {{K::Added, "x"}, {K::Added, "y"}})), "x\ny"},
      // Not at the end of the file: the marker cannot speak of this place.
      {"a\nb\n", bare(hunk(1, {{K::Removed, "a"}, {K::Added, "A"}})), "A\nb\n"},
  };
  for (const auto& r : marked) EXPECT_EQ(apply_hunk(r.text, r.h), r.want) << r.text;
  // A later hunk above it keeps the end as the marked one left it.
  PatchedText two("a\nb\nc\n");
  ASSERT_TRUE(two.apply(bare(hunk(3, {{K::Removed, "c"}, {K::Added, "C"}}))));
  ASSERT_TRUE(two.apply(hunk(1, {{K::Removed, "a"}, {K::Added, "A"}})));
  EXPECT_EQ(two.text(), "A\nb\nC");
  EXPECT_EQ(apply_hunk("a\n", hunk(1, {{K::Removed, " a"}})).error(),
            "could not locate hunk context in file");
}

// Many hunks on one text give what applying them one by one with a join in between gives,
// including the odd cases (carriage returns, emptied texts).
TEST(PatchHunk, PatchedTextAgreesWithOneHunkAtATime) {
  std::mt19937 rng(7);
  const char* alphabet[] = {"a", "b", "", "c\r", "d\r\r"};
  for (int round = 0; round < 300; ++round) {
    std::string text;
    int n = static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i)
      text += std::string(alphabet[rng() % 5]) + (rng() % 3 ? "\n" : "\r\n");
    if (rng() % 2 && !text.empty()) text.pop_back();
    PatchedText many(text);
    std::string one = text;
    for (int h = 0; h < 3; ++h) {
      auto lines = split_lines(one);
      Hunk hk;
      hk.old_start = rng() % (lines.size() + 2);
      std::size_t at = lines.empty() ? 0 : rng() % lines.size();
      std::size_t take = lines.empty() ? 0 : rng() % (lines.size() - at + 1);
      for (std::size_t i = at; i < at + take; ++i)
        hk.lines.push_back({rng() % 2 ? K::Context : K::Removed, std::string(lines[i])});
      for (int i = static_cast<int>(rng() % 3); i > 0; --i)
        hk.lines.push_back({K::Added, alphabet[rng() % 5]});
      auto stepped = apply_hunk(one, hk);
      auto together = many.apply(hk);
      ASSERT_EQ(stepped.has_value(), together.has_value());
      if (!stepped) break;
      one = *stepped;
      ASSERT_EQ(many.text(), one) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace vesk::tool::apply_patch
