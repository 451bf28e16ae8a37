// Export of saved conversations: transcript turns and tags, message flattening, the JSON line,
// the split, the atomic writes, and whole exports over a sessions directory against goldens.
#include "vesk/session_export/export.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "vesk/raziduvo/config.h"

namespace vesk::raziduvo::ops::export_ {
namespace {

namespace fs = std::filesystem;
using provider::ApiMessage;
using provider::ContentBlock;
using Pairs = std::vector<Pair>;

fs::path testdata() { return testkit::source_dir() / "vesk/session_export/testdata"; }

TEST(ExportOpenTag, TagsOfLines) {
  // The accepted cases show that outer white space, text after the bracket and a missing closing
  // bracket do no harm. The rejected ones fail on lower case, an empty tag, a space inside the
  // tag, a missing opening bracket and an empty line.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"[USER]", "USER"},
      {"  [TOOL_CALL] tool=read", "TOOL_CALL"},
      {"[ASSISTANT", "ASSISTANT"},
      {"\t[END]  ", "END"},
      {"[user]", std::nullopt},
      {"[]", std::nullopt},
      {"[TOOL CALL]", std::nullopt},
      {"USER]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, tag] : cases) {
    EXPECT_EQ(transcript::open_tag::open_tag(line), tag) << line;
  }
}

TEST(ExportTurns, TranscriptTurns) {
  // The less obvious cases: a "[USER]" body without "[END]" swallows the "[ASSISTANT]" line after
  // it; a tool call with no name, or a blank one, becomes "unknown"; a "---" line cuts off the
  // turn before it when it is the first in the text, but is body text after a header. In the
  // "\r\n" case the line ends are gone from the body, yet the spaces around "two" and the blank
  // line after it remain. Blank bodies give no turn, and the end of the text closes an open one.
  const std::vector<std::pair<std::string, Pairs>> cases = {
      {"[USER]\nhello\n[END]\n[ASSISTANT]\nhi there\n[END]\n",
       {{"user", "hello"}, {"assistant", "hi there"}}},
      {"[USER]\nhello\n[ASSISTANT]\nhi\n[END]", {{"user", "hello\n[ASSISTANT]\nhi"}}},
      {"[TOOL_CALL] tool= grep \nbody\n[END]\n[TOOL_CALL]\n[END]\n[TOOL_CALL] tool=a tool=b\n",
       {{"assistant", "[tool_call grep]"},
        {"assistant", "[tool_call unknown]"},
        {"assistant", "[tool_call a]"}}},
      {"[TOOL_CALL] tool=  \n[END]\n", {{"assistant", "[tool_call unknown]"}}},
      {"[SYSTEM]\nrules\n[END]\n", {}},
      {"title: x\n---\n[USER]\na\n---\nb\n[END]\n", {{"user", "a\n---\nb"}}},
      {"[USER]\nstart\n---\n[ASSISTANT]\nend\n[END]\n", {{"assistant", "end"}}},
      {"[USER] ignored\r\n  two  \r\n\r\n [END] \r\n", {{"user", "  two  \n"}}},
      {"[USER]\n \n[END]\n[ASSISTANT]\n\n[END]\n", {}},
      {"[USER]\nopen to the end\n", {{"user", "open to the end"}}},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(transcript::transcript_turns::turns(text), want) << text;
  }
}

// Besides the joining, this pins that the role passes through unchanged, even "tool", and that
// outer spaces of a non-blank text are kept.
TEST(ExportFlatten, BlocksJoinedWithoutSeparator) {
  ApiMessage tool{"assistant",
                  {ContentBlock::Text{"Let me look."}, ContentBlock::ToolUse{"t1", "read", {}}}};
  EXPECT_EQ(flatten::flatten(tool), (Pair{"assistant", "Let me look.[tool_call read]"}));
  ApiMessage image{"user", {ContentBlock::Image{{"base64", "image/png", "AA=="}}}};
  EXPECT_EQ(flatten::flatten(image), (Pair{"user", "[image]"}));
  ApiMessage result{"tool", {ContentBlock::ToolResult{"t1", " out ", true}}};
  EXPECT_EQ(flatten::flatten(result), (Pair{"tool", " out "}));
  // White space alone and an empty block list both count as no message.
  EXPECT_FALSE(flatten::flatten(ApiMessage{"user", {ContentBlock::Text{" \n\t"}}}));
  EXPECT_FALSE(flatten::flatten(ApiMessage{"user", {}}));
}

TEST(ExportLine, CompactSortedJson) {
  EXPECT_EQ(
      jsonl::from_pairs::from_pairs({{"user", "hello"}, {"assistant", "hi"}}),
      R"({"messages":[{"content":"hello","role":"user"},{"content":"hi","role":"assistant"}]})");
  EXPECT_EQ(jsonl::from_pairs::from_pairs({{"user", "  "}, {"user", "a\"b\\c\n\u00e9\x01"}}),
            "{\"messages\":[{\"content\":\"a\\\"b\\\\c\\n\u00e9\\u0001\",\"role\":\"user\"}]}");
  // No line is produced when nothing remains, rather than one with an empty "messages" array.
  EXPECT_FALSE(jsonl::from_pairs::from_pairs({{"user", " "}}));
  EXPECT_FALSE(jsonl::from_pairs::from_pairs({}));
  // The assistant message has no blocks, so it vanishes in flattening, while the user text keeps
  // its spaces.
  EXPECT_EQ(jsonl::to_jsonl_line::to_jsonl_line(
                {ApiMessage{"user", {ContentBlock::Text{" x "}}}, ApiMessage{"assistant", {}}}),
            R"({"messages":[{"content":" x ","role":"user"}]})");
}

TEST(ExportSplit, EveryTenthFromTheFirstToValidation) {
  // Each line is its own index as text, so the expected sets read directly as positions.
  auto numbered = [](std::size_t n) {
    std::vector<std::string> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(std::to_string(i));
    return v;
  };
  using Lines = std::vector<std::string>;
  EXPECT_EQ(split_train_valid::split_train_valid(numbered(1)), (std::pair{Lines{"0"}, Lines{"0"}}));
  // The first line goes to validation even when there are just two, which leaves "1" for training.
  EXPECT_EQ(split_train_valid::split_train_valid(numbered(2)), (std::pair{Lines{"1"}, Lines{"0"}}));
  // Positions 0, 10 and 20 go to validation. The other 18 keep their order, from "1" to "19",
  // since the last position is taken by validation.
  auto [train, valid] = split_train_valid::split_train_valid(numbered(21));
  EXPECT_EQ(valid, (Lines{"0", "10", "20"}));
  EXPECT_EQ(train.size(), 18u);
  EXPECT_EQ(train.front(), "1");
  EXPECT_EQ(train.back(), "19");
  EXPECT_EQ(split_train_valid::split_train_valid({}), (std::pair{Lines{}, Lines{}}));
}

TEST(ExportWriteLines, AtomicWholeFileAndRefusals) {
  testkit::TempDir dir("export-write");
  // The directory "x" is not made here, so the first write succeeds only if the parent is created
  // on the way.
  const fs::path path = dir.path() / "x" / "train.jsonl";
  ASSERT_TRUE(write_lines::write_lines(path, {"a", "b"}));
  EXPECT_EQ(testkit::read_file(path), "a\nb\n");
  // A second write replaces the content and does not append to it.
  ASSERT_TRUE(write_lines::write_lines(path, {"c"}));
  EXPECT_EQ(testkit::read_file(path), "c\n");
  auto empty = write_lines::write_lines(path, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "export: refusing to write empty " + path.string());
  // A regular file stands where the parent directory should be, so the write cannot succeed.
  testkit::write_file(dir.path() / "file", "");
  auto blocked = write_lines::write_lines(dir.path() / "file" / "t.jsonl", {"a"});
  ASSERT_FALSE(blocked);
  // Just the start of the message is compared, because the rest is the system's own error text.
  EXPECT_TRUE(blocked.error().display().starts_with("write " + (dir.path() / "file").string()))
      << blocked.error().display();
}

// Runs whole exports in a temporary home with its own stage root. The configuration is invalidated
// on both sides of a test because that root belongs to one test's home.
class ExportRun : public ::testing::Test {
 protected:
  void SetUp() override { raziduvo::config::invalidate::invalidate(); }
  void TearDown() override { raziduvo::config::invalidate::invalidate(); }
  fs::path sessions() const { return home_.path() / ".vesk" / "sessions"; }
  // Spells out the path that run_export builds from the test lane and kDataDir, so a change to
  // either shows up here.
  fs::path data() const { return root_ / "2_test" / "_data-oldchats"; }
  void copy_sources() {
    fs::create_directories(sessions());
    fs::copy(testdata() / "sessions", sessions(), fs::copy_options::recursive);
  }

  // The order of these members matters: root_ is built from home_, and root_env_ takes its value
  // from root_. They are destroyed in reverse, so the environment overrides end before the home
  // does.
  testkit::TempHome home_;
  fs::path root_ = home_.path() / "stage";
  testkit::ScopedEnv root_env_{"VESK_RAZIDUVO_ROOT", root_.c_str()};
  testkit::ScopedEnv on_env_{"VESK_RAZIDUVO_ENABLED", "1"};
};

TEST_F(ExportRun, SourcesAreDirectFilesOfFourExtensionsInPathOrder) {
  copy_sources();
  std::vector<std::string> names;
  for (const auto& p : scan::session_files(sessions())) names.push_back(p.filename().string());
  // Names compare character by character, so "s-1798487454861.toml" precedes "s-6.json". The
  // copied "notes.md" and "a.JSON" are absent because of their extensions, while "z-bad.toml" is
  // listed since the scan does not open files.
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "s-1798487454861.toml", "s-1798487472598.toml", "s-1798487479442.toml", "s-6.json",
                "s-7.yaml", "t01-plain.txt", "t02-header.txt", "t04-tool.txt", "t05-system.txt",
                "t06-unicode.txt", "t07-cut.txt", "t08-tags.txt", "z-bad.toml"}));
  EXPECT_TRUE(scan::session_files(home_.path() / "missing").empty());
}

TEST_F(ExportRun, ElevenSourcesMatchTheGoldens) {
  copy_sources();
  auto counts = run_export();
  ASSERT_TRUE(counts) << counts.error().display();
  // The scan finds 13 files, but "t05-system.txt" and "z-bad.toml" yield no line. Of the 11 left,
  // positions 0 and 10 go to validation, giving 9 and 2.
  EXPECT_EQ(*counts, (std::pair<std::size_t, std::size_t>{9, 2}));
  // The comparison is byte for byte, so it also fixes the source order, the key order and the
  // final newline.
  EXPECT_EQ(testkit::read_file(data() / "train.jsonl"),
            testkit::read_file(testdata() / "golden" / "train.jsonl"));
  EXPECT_EQ(testkit::read_file(data() / "valid.jsonl"),
            testkit::read_file(testdata() / "golden" / "valid.jsonl"));
}

TEST_F(ExportRun, OneSourceFillsBothFiles) {
  fs::create_directories(sessions());
  fs::copy(testdata() / "sessions" / "t01-plain.txt", sessions() / "t01-plain.txt");
  // The old training file has several lines, so any remainder of it would show in the comparison
  // below.
  testkit::write_file(data() / "train.jsonl", "old\nold\nold\n");
  auto counts = run_export();
  ASSERT_TRUE(counts) << counts.error().display();
  // The one line is in both files and counted in each.
  EXPECT_EQ(*counts, (std::pair<std::size_t, std::size_t>{1, 1}));
  const std::string line =
      R"({"messages":[{"content":"hello","role":"user"},{"content":"hi there","role":"assistant"}]})"
      "\n";
  EXPECT_EQ(testkit::read_file(data() / "train.jsonl"), line);
  EXPECT_EQ(testkit::read_file(data() / "valid.jsonl"), line);
}

TEST_F(ExportRun, NoUsableSourceIsRefusedAndWritesNothing) {
  const std::string refusal =
      "export: 0 chat rows from " + sessions().string() +
      " (expected Session TOML/YAML/JSON or plaintext [USER]/[ASSISTANT] transcripts). Refusing "
      "to write empty train.jsonl/valid.jsonl";
  // The sessions directory does not exist yet. It gives the same refusal as a directory without
  // usable sources.
  auto missing = run_export();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), refusal);
  fs::create_directories(sessions());
  // The first two are scanned but yield no line: one holds no user, assistant or tool turn, the
  // other no conversation. The last two are passed over by extension.
  for (const char* name : {"t05-system.txt", "z-bad.toml", "notes.md", "a.JSON"}) {
    fs::copy(testdata() / "sessions" / name, sessions() / name);
  }
  auto none = run_export();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), refusal);
  // The output directory is made before the scan, so it exists after the refusal, but nothing is
  // in it.
  EXPECT_TRUE(fs::is_directory(data()));
  EXPECT_TRUE(fs::is_empty(data()));
}

TEST_F(ExportRun, OutputDirectoryThatCannotBeMade) {
  // A file in the lane's place keeps the data directory from being made. No sessions are needed,
  // because run_export stops at this step before it looks for them.
  testkit::write_file(root_ / "2_test", "a file where the lane should be");
  auto r = run_export();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("mkdir " + data().string() + ": "))
      << r.error().display();
}

}  // namespace
}  // namespace vesk::raziduvo::ops::export_
