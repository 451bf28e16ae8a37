// The narration lines, the setter and the switches it installs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/teacher/flags.h"
#include "vesk/teacher/keys.h"
#include "vesk/teacher/narrate.h"
#include "vesk/teacher/store.h"

namespace vesk::teacher {
namespace {

namespace fs = std::filesystem;
using E = engine::EmbedEvent;

// Checks the narration from both ends: which line an event gives under the two flags, and how
// settings reach those flags through the setter or a loaded file. The expected lines are spelled
// out again here, so a changed wording in the code fails a test.
const std::string kSearch = "Searching before editing \u2014 read the code before changing it.";
const std::string kRead =
    "Reading the file first so the edit is grounded in what's actually there.";
const std::string kChange = "Making the change now that the surrounding code is understood.";
const std::string kCommand = "Running a command to observe real state, not assume it.";
const std::string kDone =
    "Task loop finished \u2014 stopping because the goal is met, not out of effort.";

class Teacher : public ::testing::Test {
 protected:
  // The flags are process-wide and would otherwise leak into the next test, which counts on both
  // being off.
  void TearDown() override {
    flags::set_enabled(false);
    flags::set_terse(false);
  }
  fs::path file() const { return home_.path() / ".vesk" / "teacher.toml"; }
  testkit::TempHome home_;
};

TEST_F(Teacher, ToolLines) {
  // Covers folding ("WRITE"), longer names that begin with a prefix ("cat_file") and a prefix that
  // is not at the start ("multi_edit"), which gets the general line.
  const std::pair<const char*, std::string> cases[] = {
      {"Grep", kSearch},
      {"glob", kSearch},
      {"rg", kSearch},
      {"read", kRead},
      {"cat_file", kRead},
      {"edit", kChange},
      {"WRITE", kChange},
      {"bash", kCommand},
      {"Shell_run", kCommand},
      {"GREP_files", kSearch},
      // Names outside ASCII are lower-cased too, and quoted as given.
      {"\u0130read", "Calling `\u0130read` \u2014 using a tool instead of guessing."},
      {"\u00C9DIT", "Calling `\u00C9DIT` \u2014 using a tool instead of guessing."},
      {"multi_edit", "Calling `multi_edit` \u2014 using a tool instead of guessing."},
      {"Web_Fetch", "Calling `Web_Fetch` \u2014 using a tool instead of guessing."},
  };
  for (const auto& [name, line] : cases) EXPECT_EQ(narrate::tool_line(name), line) << name;
}

TEST_F(Teacher, EventsByFlags) {
  const E call{E::ToolCall{"grep", "{}"}};
  const E error{E::Error{"boom\r\nsecond line"}};
  const E empty_error{E::Error{""}};
  const E done{E::Done{}};
  const E text{E::Text{"hello"}};
  // With narration off even errors give nothing.
  for (const E* e : {&call, &error, &done, &text}) EXPECT_EQ(teach(*e), std::nullopt);

  flags::set_enabled(true);
  EXPECT_EQ(teach(call), kSearch);
  EXPECT_EQ(teach(error), "That step failed \u2014 reading the error before retrying: boom");
  // An empty message still gives the fixed part, trailing space included.
  EXPECT_EQ(teach(empty_error), "That step failed \u2014 reading the error before retrying: ");
  EXPECT_EQ(teach(done), kDone);
  EXPECT_EQ(teach(text), std::nullopt);
  EXPECT_EQ(teach({E::Usage{}}), std::nullopt);
  EXPECT_EQ(teach({E::ToolResult{"grep", "x", false}}), std::nullopt);

  flags::set_terse(true);
  EXPECT_EQ(teach(call), std::nullopt);
  EXPECT_EQ(teach(done), kDone);
  // Calls narrate directly with terse passed in, and cuts at a bare line feed where the case above
  // had a carriage return too.
  EXPECT_EQ(narrate::narrate({E::Error{"one\ntwo"}}, true),
            "That step failed \u2014 reading the error before retrying: one");
}

TEST_F(Teacher, DefaultFileAndSetter) {
  ASSERT_TRUE(store::save_config({}));
  EXPECT_EQ(testkit::read_file(file()), "[teacher]\nenabled = false\nverbosity = \"normal\"\n");
  // Python's tomllib reads the file as a second opinion, so the output is checked as TOML and not
  // just against a fixed string.
  int status = 0;
  const std::string out = testkit::run_shell(
      "/usr/bin/python3 -c 'import json,sys,tomllib; "
      "print(json.dumps(tomllib.load(open(sys.argv[1],"
      "\"rb\"))))' " +
          testkit::shell_quote(file().string()),
      &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(nlohmann::json::parse(out),
            (nlohmann::json{{"teacher", {{"enabled", false}, {"verbosity", "normal"}}}}));

  // The setter takes "terse" only in lower case, although seed_flags accepts any case from a file;
  // keys need their "teacher." prefix.
  const std::pair<std::pair<const char*, const char*>, const char*> refused[] = {
      {{"teacher.enabled", "yes"}, "expected bool, got yes"},
      {{"teacher.verbosity", "Terse"}, "teacher.verbosity must be normal|terse, got Terse"},
      {{"enabled", "on"}, "unknown teacher setting: enabled"},
  };
  for (const auto& [kv, message] : refused) {
    EXPECT_EQ(keys::set_config_key(kv.first, kv.second).error(), message);
  }
  EXPECT_FALSE(flags::enabled());
  ASSERT_TRUE(keys::set_config_key("teacher.enabled", "on"));
  // This call reloads the file saved by the one before, so `enabled = true` has to survive it.
  ASSERT_TRUE(keys::set_config_key("teacher.verbosity", "terse"));
  EXPECT_TRUE(flags::enabled());
  EXPECT_TRUE(flags::terse());
  EXPECT_EQ(testkit::read_file(file()), "[teacher]\nenabled = true\nverbosity = \"terse\"\n");
  // Comparing the expected with a bool also requires that it holds a value, so an error would not
  // pass as false.
  EXPECT_EQ(keys::parse_bool("0"), false);
  EXPECT_EQ(keys::parse_bool("1"), true);
  EXPECT_FALSE(keys::parse_bool("True").has_value());
}

TEST_F(Teacher, SeedingAndBrokenFile) {
  // Written straight to disk, since the setter would refuse the upper-case value.
  testkit::write_file(file(), "[teacher]\nenabled = true\nverbosity = \"TERSE\"\n");
  keys::seed_flags(store::load_config());
  EXPECT_TRUE(flags::enabled());
  EXPECT_TRUE(flags::terse());

  // One field of the wrong type spoils the whole file: the valid verbosity is not kept either.
  const std::string broken = "[teacher]\nenabled = \"yes\"\nverbosity = \"terse\"\n";
  testkit::write_file(file(), broken);
  EXPECT_EQ(store::load_config(), TeacherConfig{});
  // The refused change leaves both the file and the flag seeded earlier as they were.
  EXPECT_FALSE(keys::set_config_key("teacher.enabled", "off").has_value());
  EXPECT_EQ(testkit::read_file(file()), broken);
  EXPECT_TRUE(flags::enabled());
}

}  // namespace
}  // namespace vesk::teacher
