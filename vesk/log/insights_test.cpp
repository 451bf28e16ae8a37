// The insights file: defaults, whole-file rejection, the key setter and the switch copies.
#include "vesk/log/insights.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testkit/temp_home.h"
#include "vesk/log/trace_emit.h"

namespace vesk::log::insights {
namespace {

using config::InsightsConfig;

std::filesystem::path file_of(const testkit::TempHome& h) {
  return h.path() / ".vesk" / "insights.toml";
}

// Feeds files of varying damage to the loader, which has to return usable switches each time.
TEST(InsightsLoad, DefaultsAndWholeFileRejection) {
  testkit::TempHome home;
  InsightsConfig defaults;
  EXPECT_TRUE(defaults.logging);
  EXPECT_EQ(store::load_config(), defaults);
  // `debug = true` is the probe: where a later key has the wrong type, it must fall back to false
  // too. Unknown keys and tables are tolerated, so the fifth row still turns `logging` off.
  const struct {
    const char* text;
    bool debug, logging;
  } cases[] = {
      {"[insights]\ndebug = true\n", true, true},
      {"[insights]\ndebug = true\nlogging = 1\n", false, true},
      {"[insights]\ndebug = true\nlogging = \"no\"\n", false, true},
      {"insights = 3\n", false, true},
      {"[insights]\nlogging = false\nunknown = 5\n[other]\nx = 1\n", false, false},
      {"not toml [", false, true},
  };
  for (const auto& c : cases) {
    testkit::write_file(file_of(home), c.text);
    const InsightsConfig got = store::load_config();
    EXPECT_EQ(got.debug, c.debug) << c.text;
    EXPECT_EQ(got.logging, c.logging) << c.text;
    EXPECT_FALSE(got.console) << c.text;
  }
}

// Compares the whole text, which pins the key order of `describe` and shows that switches at their
// default value are written as well.
TEST(InsightsSave, WritesAllTenKeysInOrder) {
  testkit::TempHome home;
  InsightsConfig c;
  c.trace_tools = true;
  ASSERT_TRUE(store::save_config(c));
  EXPECT_EQ(testkit::read_file(file_of(home)),
            "[insights]\ndebug = false\ntrace_provider = false\ntrace_tools = true\n"
            "trace_backend = false\nlogging = true\nconsole = false\nconsole_autoexport = "
            "false\ntrack_tokens = false\ntrack_context = false\ntrack_duration = false\n");
  EXPECT_EQ(store::load_config(), c);
  ::unsetenv("HOME");
  // With `HOME` gone the path lookup fails first, and its message is passed on unchanged.
  EXPECT_EQ(store::save_config(c).error(), "home directory not found");
}

TEST(InsightsKeys, ParseBoolTable) {
  // An empty `want` marks a row that must fail with exactly the `error` text. The " On" row keeps
  // its space in the message, hence the two spaces there.
  const struct {
    const char* text;
    std::optional<bool> want;
    const char* error;
  } cases[] = {
      {"1", true, ""},
      {"ON", true, ""},
      {"Yes", true, ""},
      {"TRUE", true, ""},
      {"0", false, ""},
      {"No", false, ""},
      {"off", false, ""},
      {"FaLsE", false, ""},
      {"", {}, "expected true/false, got "},
      {" On", {}, "expected true/false, got  on"},
      {"MAYBE", {}, "expected true/false, got maybe"},
  };
  for (const auto& c : cases) {
    auto r = keys::parse_bool(c.text);
    if (c.want) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// Runs as one sequence on one file: refused changes, then accepted ones, then a save that cannot
// succeed.
TEST(InsightsKeys, SetKeySavesThenCopiesTheSwitches) {
  testkit::TempHome home;
  EXPECT_EQ(keys::set_config_key("insights.Debug", "on").error(),
            "unknown insights setting: insights.Debug");
  // Key and value are both wrong here, and the value is the one reported.
  EXPECT_EQ(keys::set_config_key("insights.nope", "maybe").error(),
            "expected true/false, got maybe");
  // Neither refused call got as far as saving, so no file was created.
  EXPECT_FALSE(std::filesystem::exists(file_of(home)));

  testkit::write_file(file_of(home), "[insights]\nlogging = 1\n");  // invalid: starts from defaults
  ASSERT_TRUE(keys::set_config_key("insights.debug", "yes"));
  // Each call loads what the one before it saved, so the four changes add up.
  ASSERT_TRUE(keys::set_config_key("insights.trace_provider", "1"));
  ASSERT_TRUE(keys::set_config_key("insights.console", "true"));
  ASSERT_TRUE(keys::set_config_key("insights.track_tokens", "on"));
  EXPECT_TRUE(debug_flag::DEBUG.load());
  EXPECT_TRUE(debug_flag::enabled(TraceCategory::Provider));
  EXPECT_FALSE(debug_flag::enabled(TraceCategory::Tools));
  EXPECT_TRUE(console::console_enabled());
  // Starting from defaults makes `logging` true, which shows that the invalid `logging = 1` was
  // replaced and not carried along.
  InsightsConfig want;
  want.debug = want.trace_provider = want.console = want.track_tokens = true;
  EXPECT_EQ(store::load_config(), want);

  // A save that fails leaves the switches as they were.
  ::chmod(file_of(home).parent_path().c_str(), 0500);
  // Root can write despite the mode bits, so the failure part runs only where the directory really
  // refuses writes.
  if (::access(file_of(home).parent_path().c_str(), W_OK) != 0) {
    auto r = keys::set_config_key("insights.debug", "off");
    ASSERT_FALSE(r);
    // The "write " prefix shows that the call got past parsing and encoding and failed at the save
    // itself.
    EXPECT_TRUE(r.error().starts_with("write ")) << r.error();
    EXPECT_TRUE(debug_flag::DEBUG.load());
  }
  ::chmod(file_of(home).parent_path().c_str(), 0700);
  // The flags belong to the process and outlive this test, so they are put back for whatever test
  // runs next.
  keys::seed_flags(InsightsConfig{});
  EXPECT_FALSE(debug_flag::DEBUG.load());
  EXPECT_FALSE(console::console_enabled());
}

}  // namespace
}  // namespace vesk::log::insights
