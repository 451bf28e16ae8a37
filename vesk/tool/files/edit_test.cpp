// edit and multi_edit: exact and whole-line matching, the counts that refuse, path fallbacks,
// staleness, and the report with its diff.
#include "vesk/tool/files/diff.h"
#include "vesk/tool/files/files_test_util.h"
#include "vesk/tool/files/multi_edit.h"

namespace vesk::tool::files {
namespace {
using nlohmann::json;

// Checks the diff text, the whole-line matcher, the hunk parser and the two edit tools built on
// them. The pure functions are compared with literal strings, while the tool tests go through the
// fixture's put, call and get, so that both the returned text and the file on disk are checked.
// Calls within one test share state: a read or a write makes a file known and active, and later
// calls depend on it, so their order matters.
TEST(UnifiedDiff, Format) {
  EXPECT_EQ(diff::unified_diff("f", "same\n", "same\n"), "");
  EXPECT_EQ(diff::unified_diff("f", "a\nb\nc\n", "a\nB\nc\n"),
            "--- a/f\n+++ b/f\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n");
  // An empty old side has the range 0,0, and a count of one is left out, which gives "+1" and not
  // "+1,1".
  EXPECT_EQ(diff::unified_diff("f", "", "x\n"), "--- a/f\n+++ b/f\n@@ -0,0 +1 @@\n+x\n");
  // The name goes after "a/" as it stands, so an absolute path shows a double slash. Each side
  // that lacks a final newline gets its own marker.
  EXPECT_EQ(diff::unified_diff("/abs", "x", "y"),
            "--- a//abs\n+++ b//abs\n@@ -1 +1 @@\n-x\n\\ No newline at end of file\n+y\n"
            "\\ No newline at end of file\n");
  // Changes more than six unchanged lines apart get hunks of their own.
  std::string a, b;
  for (int i = 1; i <= 20; ++i) {
    a += std::to_string(i) + "\n";
    b += (i == 2 || i == 12 ? "x" : std::to_string(i)) + "\n";
  }
  std::string d = diff::unified_diff("f", a, b);
  EXPECT_NE(d.find("@@ -1,5 +1,5 @@"), std::string::npos) << d;
  EXPECT_NE(d.find("@@ -9,7 +9,7 @@"), std::string::npos) << d;
}

TEST(EditMatch, WholeLineFallback) {
  // The match replaces the whole line, its indentation and trailing spaces included, so the new
  // text must bring its own indentation. The line's newline stays.
  EXPECT_EQ(fuzzy_replace("a\n    x = 1  \nb\n", "x = 1", "  y = 2"), "a\n  y = 2\nb\n");
  // Trimming also drops the "\r", so text with plain newlines matches CRLF lines. The replaced
  // lines lose their "\r", while the untouched line b keeps it.
  EXPECT_EQ(fuzzy_replace("a\r\nx\r\nb\r\n", "a\nx", "A\nX"), "A\nX\nb\r\n");
  EXPECT_EQ(fuzzy_replace(" x\n x \n", "x", "y"), std::nullopt);  // two blocks
  EXPECT_EQ(fuzzy_replace("x\n", "\n\n", "y"), std::nullopt);
  EXPECT_EQ(fuzzy_replace("p\n  q", "q", "r"), "p\nr");
}

using EditTool = FilesTest;

TEST_F(EditTool, ExactOnceOrRefused) {
  put("f.txt", "one\ntwo\ntwo\n");
  // Refused before anything is written, so the edit that follows still starts from the original
  // three lines.
  auto twice = call(edit, {{"path", "f.txt"}, {"old_str", "two"}, {"new_str", "2"}});
  EXPECT_EQ(twice, ToolOutput::err(
                       "old_str appears 2 times in 'f.txt' - add more context to make it unique"));
  // The alternative field names work as well. One line becomes two, so the hunk goes from three
  // lines to four.
  auto ok =
      call(edit, {{"file_path", "f.txt"}, {"old_string", "one\n"}, {"new_string", "1\n1b\n"}});
  ASSERT_FALSE(ok.is_error) << ok.content;
  EXPECT_TRUE(ok.content.starts_with("Update(f.txt) (backup: "));
  EXPECT_NE(ok.content.find("\n--- a/f.txt\n+++ b/f.txt\n@@ -1,3 +1,4 @@\n-one\n+1\n+1b\n"),
            std::string::npos)
      << ok.content;
  EXPECT_EQ(get("f.txt"), "1\n1b\ntwo\ntwo\n");
  EXPECT_EQ(call(edit, {{"path", "f.txt"}, {"old_str", "zzz"}, {"new_str", ""}}),
            ToolOutput::err("old_str not found in 'f.txt'"));
  put("aaa", "aaa");
  // Occurrences are counted without overlap: "aa" is found once in "aaa", at offset 0, and the
  // edit goes through and leaves the last "a".
  EXPECT_FALSE(call(edit, {{"path", "aaa"}, {"old_str", "aa"}, {"new_str", "b"}}).is_error);
  EXPECT_EQ(get("aaa"), "ba");
  put("five", "abcde");
  // An empty old_str occurs at each character boundary, and five characters have six of them. An
  // empty file has exactly one, which is why the same old_str is accepted there and fills the
  // file.
  EXPECT_EQ(call(edit, {{"path", "five"}, {"old_str", ""}, {"new_str", "x"}}).content,
            "old_str appears 6 times in 'five' - add more context to make it unique");
  put("empty", "");
  EXPECT_FALSE(call(edit, {{"path", "empty"}, {"old_str", ""}, {"new_str", "new"}}).is_error);
  EXPECT_EQ(get("empty"), "new");
  auto missing = call(edit, {{"path", "nope.txt"}, {"old_str", "a"}, {"new_str", "b"}});
  EXPECT_EQ(missing.content, "cannot read 'nope.txt': No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(cwd / "nope.txt"));
}

TEST_F(EditTool, SameTextRewritesWithEmptyDiff) {
  put("s.txt", "keep\n");
  auto out = call(edit, {{"path", "s.txt"}, {"old_str", "keep"}, {"new_str", "keep"}});
  ASSERT_FALSE(out.is_error);
  // Equal texts give an empty diff, so the report ends with the backup note and its newline. The
  // file is still rewritten, hence the one backup.
  EXPECT_TRUE(out.content.ends_with(")\n")) << out.content;
  EXPECT_EQ(backups(), 1u);
}

TEST_F(EditTool, ActiveFileAndStaleness) {
  // Nothing has been read yet under this test's engine scope, so there is no active file to take
  // the place of the missing path.
  EXPECT_TRUE(call(edit, {{"old_str", "a"}, {"new_str", "b"}})
                  .content.starts_with("tool error [input]: missing 'path'"));
  put("t.txt", "alpha\n");
  ASSERT_FALSE(call(read, {{"path", "t.txt"}}).is_error);
  // The read just before made t.txt the active file. The report then names it by its absolute
  // path, since the call gave none.
  auto pathless = call(edit, {{"old_str", "alpha"}, {"new_str", "beta"}});
  ASSERT_FALSE(pathless.is_error) << pathless.content;
  EXPECT_TRUE(pathless.content.starts_with("Update(" + (cwd / "t.txt").string() + ")"));
  EXPECT_EQ(get("t.txt"), "beta\n");
  // Changed behind the tools' back: refused until read again.
  touch_by("t.txt", 4000);
  // Only the modification time has moved, by four seconds; the text is still "beta". The time
  // alone is enough for a refusal.
  auto stale = call(edit, {{"path", "t.txt"}, {"old_str", "beta"}, {"new_str", "gamma"}});
  EXPECT_TRUE(stale.is_error);
  EXPECT_NE(stale.content.find("re-read"), std::string::npos);
  EXPECT_EQ(get("t.txt"), "beta\n");
  // Written by write, editable without a read.
  ASSERT_FALSE(call(write, {{"path", "w.txt"}, {"content", "w\n"}}).is_error);
  EXPECT_FALSE(call(edit, {{"path", "w.txt"}, {"old_str", "w"}, {"new_str", "v"}}).is_error);
}

TEST(EditPlanParse, Messages) {
  // A null old_str counts as present and of the wrong type, so old_string is not tried in its
  // place. With an empty old_str and no new_str, the missing field is what gets reported.
  struct Case {
    json input;
    std::string want;
  } cases[] = {
      {json::object(), "missing field 'edits' (expected array)"},
      {{{"edits", "x"}}, "missing field 'edits' (expected array)"},
      {{{"edits", json::array()}}, "edits must contain at least one hunk"},
      {{{"edits", {{{"new_str", "b"}}}}}, "edits[0]: missing field 'old_str'"},
      {{{"edits", {{{"old_str", nullptr}, {"old_string", "a"}, {"new_str", "b"}}}}},
       "edits[0]: missing field 'old_str'"},
      {{{"edits", {{{"old_str", ""}}}}}, "edits[0]: missing field 'new_str'"},
  };
  for (const auto& c : cases) EXPECT_EQ(EditPlan::from_json(c.input).error(), c.want) << c.input;
  // Hunks are numbered from zero, and one bad hunk refuses the whole plan even though the first is
  // valid.
  auto empty = EditPlan::from_json(
      {{"edits", {{{"old_str", "a"}, {"new_str", "b"}}, {{"old_str", ""}, {"new_str", "c"}}}}});
  EXPECT_TRUE(empty.error().starts_with("edits[1]: old_str is empty"));
  // The string "true" is not a boolean: it is read as false and does not fail the parse.
  auto plan = EditPlan::from_json(
      {{"edits", {{{"old_string", "a"}, {"new_string", "b"}, {"replace_all", "true"}}}}});
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->hunks[0].replace_all);
}

using MultiEditTool = FilesTest;

TEST_F(MultiEditTool, HunksChainAndFailuresTouchNothing) {
  put("m.txt", "x x x\nend\n");
  auto three = call(multi, {{"path", "m.txt"}, {"edits", {{{"old_str", "x"}, {"new_str", "y"}}}}});
  EXPECT_EQ(three.content,
            "edits[0]: old_str appears 3 times in 'm.txt' - add more context or set "
            "replace_all=true");
  // The first hunk would match, but the second does not. The file, the backups and the tracking
  // state must all stay as they were, so no hunk may reach the disk before the last one has
  // matched.
  auto last_fails = call(
      multi,
      {{"path", "m.txt"},
       {"edits",
        {{{"old_str", "end"}, {"new_str", "fin"}}, {{"old_str", "nowhere"}, {"new_str", "z"}}}}});
  EXPECT_EQ(last_fails.content, "edits[1]: old_str not found in 'm.txt'");
  EXPECT_EQ(get("m.txt"), "x x x\nend\n");
  EXPECT_EQ(backups(), 0u);
  EXPECT_FALSE(state::is_tracked(cwd / "m.txt"));

  // With no path at the top level, the one inside the first hunk is used. Each hunk works on the
  // result of the one before: "x x x" becomes "yy yy yy", and only then does "yy\nend" exist,
  // exactly once.
  auto ok = call(multi,
                 {{"edits",
                   {{{"path", "m.txt"}, {"old_str", "x"}, {"new_str", "yy"}, {"replace_all", true}},
                    {{"old_str", "yy\nend"}, {"new_str", "done"}}}}});
  ASSERT_FALSE(ok.is_error) << ok.content;
  EXPECT_TRUE(ok.content.starts_with("MultiEdit(m.txt, 2 hunks) (backup: "));
  EXPECT_EQ(get("m.txt"), "yy yy done\n");
  EXPECT_EQ(state::active_file(), cwd / "m.txt");
}

TEST_F(MultiEditTool, NoStalenessCheck) {
  put("n.txt", "a\n");
  ASSERT_FALSE(call(read, {{"path", "n.txt"}}).is_error);
  touch_by("n.txt", 4000);
  // The edit tool would refuse this file after the shifted time; multi_edit goes ahead.
  auto out = call(multi, {{"path", "n.txt"}, {"edits", {{{"old_str", "a"}, {"new_str", "a"}}}}});
  ASSERT_FALSE(out.is_error);
  // The backup's file name cannot be known beforehand, so it is taken from the output itself. What
  // is really compared is the directory in front of it.
  EXPECT_TRUE(out.content.ends_with("hunks) (backup: " + (home.path() / ".vesk/backups").string() +
                                    "/" + out.content.substr(out.content.rfind('/') + 1)));
  // The write recorded the file's new time, so the earlier shift no longer counts as a change.
  EXPECT_FALSE(state::stale_error(cwd / "n.txt"));
}

}  // namespace
}  // namespace vesk::tool::files
