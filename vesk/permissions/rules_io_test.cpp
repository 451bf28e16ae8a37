// Tests of the rules files: what reads as one, which file is in effect, the effective mode, and
// adding a rule without disturbing the rest of the user's file.
#include "vesk/permissions/rules_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testkit/temp_home.h"

namespace vesk::permissions {
namespace {
namespace fs = std::filesystem;

using testkit::read_file;
using testkit::write_file;

// Each row parses one text and compares the whole record. A single bad value rejects the file, so
// `deny = ["a", 1]` gives none rather than a record holding just "a"; a partial read could drop a
// denial unnoticed.
TEST(RulesFile, OnlyAWholeValidFileReads) {
  struct Case {
    const char* text;
    // std::nullopt is a refused text, which differs from PermissionRules{}: the empty text is
    // accepted and yields the default record.
    std::optional<PermissionRules> want;
  };
  const Case cases[] = {
      {"mode = \"ask\"\nallow = [\"Bash(*)\"]\ndeny = [\"Write(*)\"]\nother = 1\n[extra]\nx = 2\n",
       PermissionRules{{"Bash(*)"}, {"Write(*)"}, PermissionMode::Ask}},
      {"allow = ['a']\n", PermissionRules{{"a"}, {}, PermissionMode::AcceptEdits}},
      {"", PermissionRules{}},
      {"mode = \"bypass\"", PermissionRules{{}, {}, PermissionMode::Bypass}},
      // The command line's alias is no file mode: the whole file counts as absent.
      {"mode = \"acceptEdits\"\nallow = [\"a\"]\n", std::nullopt},
      {"mode = 3\n", std::nullopt},
      {"allow = \"Bash(*)\"\n", std::nullopt},
      {"deny = [\"a\", 1]\n", std::nullopt},
      {"mode = \"ask\"\nmode = \"auto\"\n", std::nullopt},
      {"allow = [\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_rules_toml(c.text), c.want) << c.text;

  testkit::TempDir dir;
  EXPECT_EQ(read_toml(dir.path() / "missing.toml"), std::nullopt);
  EXPECT_EQ(read_toml(dir.path()), std::nullopt);
  // A FIFO without a writer is refused at once, never waited on.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.toml").c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until something opens it for writing, so a reader
  // that opened it the plain way would hang the test here instead of failing it.
  EXPECT_EQ(read_toml(dir.path() / "pipe.toml"), std::nullopt);
}

TEST(RulesFile, AReadableProjectFileHidesTheGlobalOne) {
  testkit::TempDir project;
  testkit::TempDir home;
  const fs::path global = home.path() / ".vesk" / "permissions.toml";
  const fs::path local = project.path() / ".vesk" / "permissions.toml";

  // The default record alone could also come from an empty file; the missing source is what shows
  // that no file was read.
  auto none = PermissionRules::load_with_source_from(project.path(), global);
  EXPECT_EQ(none.rules, PermissionRules{});
  EXPECT_EQ(none.source, std::nullopt);

  write_file(global, "mode = \"ask\"\ndeny = [\"Write(*)\"]\n");
  auto g = PermissionRules::load_with_source_from(project.path(), global);
  EXPECT_EQ(g.rules, (PermissionRules{{}, {"Write(*)"}, PermissionMode::Ask}));
  EXPECT_EQ(g.source, global);

  // Nothing is merged: the project's file alone decides, mode and deny list included.
  write_file(local, "allow = [\"Bash(ls)\"]\n");
  // The global file still says Ask and denies Write(*), yet neither appears: the project file sets
  // no mode, so its record has the default AcceptEdits and an empty deny list.
  auto p = PermissionRules::load_with_source_from(project.path(), global);
  EXPECT_EQ(p.rules, (PermissionRules{{"Bash(ls)"}, {}, PermissionMode::AcceptEdits}));
  EXPECT_EQ(p.source, local);

  // `acceptEdits` is not a mode a file may hold, so the project file counts as absent and the
  // global one is back in effect.
  write_file(local, "mode = \"acceptEdits\"\n");
  EXPECT_EQ(PermissionRules::load_with_source_from(project.path(), global).source, global);
}

// The command line's mode wins, then the file's, then the configured one, and AcceptEdits is left
// when none applies. A text that names no mode is passed over: `nonsense` on the command line with
// `ask` configured gives Ask.
TEST(RulesFile, EffectiveModeOrder) {
  struct Case {
    const char* file;  // the global file, or none
    const char* configured;
    std::optional<std::string_view> cli;
    PermissionMode want;
  };
  const Case cases[] = {
      {nullptr, "bypass", std::nullopt, PermissionMode::Bypass},
      {nullptr, "nonsense", std::nullopt, PermissionMode::AcceptEdits},
      {nullptr, "bypass", "ask", PermissionMode::Ask},
      {nullptr, "ask", "nonsense", PermissionMode::Ask},
      {"mode = \"auto\"\n", "bypass", std::nullopt, PermissionMode::Auto},
      // A file without a mode still hides the configured one.
      {"allow = []\n", "bypass", std::nullopt, PermissionMode::AcceptEdits},
      {"mode = \"ask\"\n", "bypass", "acceptEdits", PermissionMode::AcceptEdits},
  };
  // load_effective looks up the home directory itself, so the TempHome has to exist before the
  // call. Fresh directories for each row keep one row's file from deciding the next, and the
  // project directory stays empty so that no project file takes part.
  for (const Case& c : cases) {
    testkit::TempHome home;
    testkit::TempDir project;
    if (c.file) write_file(home.path() / ".vesk" / "permissions.toml", c.file);
    EXPECT_EQ(PermissionRules::load_effective(project.path(), c.configured, c.cli).mode, c.want)
        << (c.file ? c.file : "no file") << " / " << c.configured;
  }
}

// The result is compared byte for byte, so these rows also fix the layout of an insertion.
// Elements added on lines of their own copy the indentation of the existing ones and keep the
// presence or absence of a trailing comma; where there is no element to copy, such lines get four
// spaces and a trailing comma.
TEST(RulesFile, AddingRulesKeepsEveryOtherByte) {
  struct Case {
    const char* name;
    std::string before;
    std::vector<std::string> rules;
    std::string after;
  };
  // The key `allow` counts at the top level alone: in the row with `[t]`, the `allow = 1` inside
  // the table is left as it is and a new list goes above the table, since a key placed after the
  // `[t]` header would belong to it.
  const Case cases[] = {
      {"one element a line, comment and trailing comma kept",
       "# my rules\nmode = \"ask\" # careful\nallow = [\n  \"Bash(git *\",  # git is fine\n]\n"
       "deny = [\"Write(*)\"]\n\n[notes]\nwho = \"me\"\n",
       {"Read(*)"},
       "# my rules\nmode = \"ask\" # careful\nallow = [\n  \"Bash(git *\",  # git is fine\n"
       "  \"Read(*)\",\n]\ndeny = [\"Write(*)\"]\n\n[notes]\nwho = \"me\"\n"},
      {"no trailing comma: one goes after the element, not into its comment",
       "allow = [\n    \"a\" # first\n]\n",
       {"B", "C"},
       "allow = [\n    \"a\", # first\n    \"B\",\n    \"C\"\n]\n"},
      {"one line", "allow = [\"é\"]   # mine\n", {"R"}, "allow = [\"é\", \"R\"]   # mine\n"},
      {"closing bracket after the last element",
       "allow = [\n  'a']\n",
       {"R"},
       "allow = [\n  'a', \"R\"]\n"},
      {"empty", "allow = []\n", {"R"}, "allow = [\"R\"]\n"},
      {"empty over lines", "allow = [\n]\n", {"R"}, "allow = [\n    \"R\",\n]\n"},
      {"no allow key: after the mode's line",
       "mode = \"ask\"\ndeny = []\n",
       {"R"},
       "mode = \"ask\"\nallow = [\n    \"R\",\n]\ndeny = []\n"},
      {"no allow key, no mode: before the first key, after the leading comment",
       "# header\n\ndeny = []\n[t]\nallow = 1\n",
       {"R"},
       "# header\n\nallow = [\n    \"R\",\n]\ndeny = []\n[t]\nallow = 1\n"},
      {"only a table", "[t]\nx = 1\n", {"R"}, "allow = [\n    \"R\",\n]\n[t]\nx = 1\n"},
      {"no final line feed", "mode = \"ask\"", {"R"}, "mode = \"ask\"\nallow = [\n    \"R\",\n]\n"},
      {"empty file", "", {"R"}, "allow = [\n    \"R\",\n]\n"},
      {"comment only", "# c", {"R"}, "# c\nallow = [\n    \"R\",\n]\n"},
      {"Windows line ends",
       "mode = \"ask\"\r\nallow = [\r\n    \"a\",\r\n]\r\n",
       {"R"},
       "mode = \"ask\"\r\nallow = [\r\n    \"a\",\r\n    \"R\",\r\n]\r\n"},
      {"a rule already there changes nothing",
       "allow = [ \"R\" ] # x\n",
       {"R"},
       "allow = [ \"R\" ] # x\n"},
      {"quotes and backslashes are escaped",
       "allow = []\n",
       {"Bash(echo \"a\\b\")"},
       "allow = [\"Bash(echo \\\"a\\\\b\\\")\"]\n"},
  };
  for (const Case& c : cases) {
    auto got = with_allow_rules(c.before, c.rules);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.after) << c.name;
  }
  EXPECT_EQ(with_allow_rules("mode = 1\n", {"R"}), std::nullopt);
  EXPECT_EQ(with_allow_rules("allow = [[", {"R"}), std::nullopt);
}

TEST(RulesFile, SavingAdditionsNeverReplacesWhatItCannotRead) {
  testkit::TempDir dir;
  const fs::path file = dir.path() / ".vesk" / "permissions.toml";

  // Missing: created in the written form, with the mode given for a new file.
  auto made = add_allow_rules_to_file(file, {"Write(*)", "Write(*)"}, PermissionMode::Bypass);
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(*made, file);
  // The rule passed twice is written once, and the deny list is spelled out even though it is
  // empty.
  EXPECT_EQ(read_file(file), "mode = \"bypass\"\nallow = [\n    \"Write(*)\",\n]\ndeny = []\n");

  // Nothing new: nothing written.
  const fs::path same = dir.path() / "same.toml";
  write_file(same, "allow = [\"Write(*)\"] # kept\n");
  auto none = add_allow_rules_to_file(same, {"Write(*)"}, PermissionMode::Ask);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);

  // Not TOML, or not a rules file: left byte for byte.
  for (const char* text : {"mode = \"ask\"\nallow = [\n", "mode = \"acceptEdits\"\n# c\n"}) {
    const fs::path bad = dir.path() / "bad.toml";
    write_file(bad, text);
    EXPECT_FALSE(add_allow_rules_to_file(bad, {"Write(*)"}, PermissionMode::Ask)) << text;
    // Comparing the bytes catches a save that reports failure after it has already overwritten or
    // truncated the file.
    EXPECT_EQ(read_file(bad), text);
  }

  // A FIFO is refused at once and stays a FIFO.
  const fs::path pipe = dir.path() / "pipe.toml";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_FALSE(add_allow_rules_to_file(pipe, {"Write(*)"}, PermissionMode::Ask));
  // Renaming a temporary file over the path would leave a regular file here, so the type is
  // checked as well as the refusal.
  EXPECT_EQ(fs::status(pipe).type(), fs::file_type::fifo);

  // A dangling link is not a missing file.
  const fs::path dangling = dir.path() / "dangling.toml";
  fs::create_symlink(dir.path() / "nowhere.toml", dangling);
  EXPECT_FALSE(add_allow_rules_to_file(dangling, {"Write(*)"}, PermissionMode::Ask));
  // fs::exists follows links, so a plain existence check would take the dangling link for a
  // missing file; a write through the link would then show up as this target.
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere.toml"));

  // A linked file is edited where it lives; the link stays.
  const fs::path real = dir.path() / "dotfiles" / "permissions.toml";
  write_file(real, "mode = \"ask\"\n");
  const fs::path link = dir.path() / "link.toml";
  fs::create_symlink(real, link);
  auto linked = add_allow_rules_to_file(link, {"Read(*)"}, PermissionMode::Bypass);
  ASSERT_TRUE(linked) << linked.error().display();
  // A rename over the link itself would replace it with a regular file and leave the real one
  // unchanged, so both ends are checked.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(real), "mode = \"ask\"\nallow = [\n    \"Read(*)\",\n]\n");
}

TEST(RulesFile, GlobalAdditionsGoUnderTheHomeDirectory) {
  testkit::TempHome home;
  const fs::path file = home.path() / ".vesk" / "permissions.toml";
  const std::string before = "# mine\nmode = \"ask\"\nallow = []\ndeny = [\"Write(*)\"]\n";
  write_file(file, before);
  // save_global_additions takes no path, so the TempHome decides which file is edited. The Bypass
  // passed here must not reach the file, which already has a mode.
  auto r = PermissionRules::save_global_additions({"Bash(*)"}, PermissionMode::Bypass);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, file);
  EXPECT_EQ(read_file(file),
            "# mine\nmode = \"ask\"\nallow = [\"Bash(*)\"]\ndeny = [\"Write(*)\"]\n");
}

}  // namespace
}  // namespace vesk::permissions
