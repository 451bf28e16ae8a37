// Reading computer.toml: the three forms of the table, and defaults for anything unusable.
#include "vesk/computer/config.h"

#include <gtest/gtest.h>

#include "testkit/temp_home.h"
#include "vesk/computer/toml_readback.h"

namespace vesk::computer::config {
namespace {

TEST(ComputerConfig, FormsAndFallbacks) {
  testkit::TempHome home;
  const auto file = home.path() / ".vesk/computer.toml";
  const ComputerConfig defaults = load_config();
  EXPECT_EQ(defaults.backend, "osascript");
  EXPECT_EQ(defaults.cua_command, "cua-driver");
  EXPECT_TRUE(defaults.verify);

  struct Case {
    const char* text;
    bool enabled;
    const char* backend;
  } cases[] = {
      {"[computer]\nenabled = true\nbackend = \"Cua-Driver\"\nother = 1\n", true, "Cua-Driver"},
      {"computer = { enabled = true, backend = \"cua-driver\" }\n", true, "cua-driver"},
      {"computer = [true, false, \"cua-driver\"]\n", true, "cua-driver"},
      // A value of the wrong type costs its own setting only.
      {"[computer]\nenabled = \"yes\"\nbackend = \"cua-driver\"\n", false, "cua-driver"},
      {"[computer]\nenabled = true\nverify = \"yes\"\n", true, "osascript"},
      {"computer = \"x\"\n", false, "osascript"},
      {"[computer]\nenabled = true\nenabled = false\n", false, "osascript"},
      {"[computer]\nallowed_bundle_ids = [1]\nenabled = true\n", true, "osascript"},
  };
  for (const auto& c : cases) {
    testkit::write_file(file, c.text);
    ::testing::internal::CaptureStderr();
    const ComputerConfig got = load_config();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.enabled, c.enabled) << c.text;
    EXPECT_EQ(got.backend, c.backend) << c.text;
    // The mistake is named with its place, once.
    if (std::string_view(c.text).find("verify") != std::string_view::npos) {
      EXPECT_EQ(said, file.string() +
                          ": `computer.verify` at line 3 column 10: invalid type: string \"yes\", "
                          "expected a boolean; that setting keeps its default\n");
      ::testing::internal::CaptureStderr();
      (void)load_config();
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
  }
  EXPECT_EQ(cua_install_hint().rfind("/bin/bash -c \"$(curl -fsSL ", 0), 0u);
}

// A misspelt key keeps its setting at the default and a word no part takes stops computer use
// at its first call: both are named with their place, once, and the rest of the file holds.
TEST(ComputerConfig, UnknownKeysAndValuesAreNamedWithTheirPlace) {
  testkit::TempHome home;
  const auto file = home.path() / ".vesk/computer.toml";
  testkit::write_file(file,
                      "[computer]\nenabeld = true\nbackend = \"x11\"\ncapture_mode = \"ax\"\n"
                      "approval = \"Ask\"\ndry_run = true\n");
  ::testing::internal::CaptureStderr();
  const ComputerConfig got = load_config();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            file.string() + ": unknown key `computer.enabeld` at line 2 column 1 is ignored\n" +
                file.string() +
                ": `computer.backend` at line 3 column 11: unknown value \"x11\" (expected one of "
                "[\"osascript\", \"cua-driver\"])\n" +
                file.string() +
                ": `computer.approval` at line 5 column 12: unknown value \"Ask\" (expected one "
                "of [\"ask\", \"session\", \"always\"])\n");
  EXPECT_FALSE(got.enabled);
  EXPECT_EQ(got.backend, "x11");
  EXPECT_EQ(got.capture_mode, "ax");
  EXPECT_EQ(got.approval, "Ask");
  EXPECT_TRUE(got.dry_run);
  ::testing::internal::CaptureStderr();
  (void)load_config();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ComputerConfig, SetKeyWordsAndMessages) {
  testkit::TempHome home;
  const auto file = home.path() / ".vesk/computer.toml";
  const std::pair<const char*, const char*> bools[] = {{"YES", nullptr},
                                                       {"On", nullptr},
                                                       {"1", nullptr},
                                                       {"True", nullptr},
                                                       {"No", nullptr},
                                                       {"OFF", nullptr},
                                                       {"0", nullptr},
                                                       {"false", nullptr},
                                                       {"Maybe", "expected true/false, got maybe"},
                                                       {"yes ", "expected true/false, got yes "},
                                                       {"", "expected true/false, got "}};
  for (const auto& [word, want] : bools) {
    auto r = keys::set_config_key("computer.verify", word);
    EXPECT_EQ(r ? std::string() : r.error(), want ? want : "") << word;
  }
  struct Case {
    const char* key;
    const char* value;
    const char* error;
  } cases[] = {
      {"computer.backend", "Cua-Driver", nullptr},
      {"computer.backend", "Shell", "expected one of [\"osascript\", \"cua-driver\"], got Shell"},
      {"computer.capture_mode", "AX", nullptr},
      {"computer.approval", "never",
       "expected one of [\"ask\", \"session\", \"always\"], got never"},
      {"computer.allowed_bundle_ids", "x", "unknown computer setting: computer.allowed_bundle_ids"},
      {"computer.Enabled", "true", "unknown computer setting: computer.Enabled"},
      {"computer.cua_command", "", nullptr},
      {"computer.enabled", "yes", nullptr},
  };
  for (const auto& c : cases) {
    auto r = keys::set_config_key(c.key, c.value);
    EXPECT_EQ(r ? std::string() : r.error(), c.error ? c.error : "") << c.key << " " << c.value;
  }
  const ComputerConfig got = load_config();
  EXPECT_TRUE(got.enabled);
  EXPECT_TRUE(is_globally_enabled());
  EXPECT_EQ(got.backend, "cua-driver");
  EXPECT_EQ(got.capture_mode, "ax");
  EXPECT_EQ(got.cua_command, "");
  EXPECT_EQ(*config_path(), file);

  // A file that does not read is not replaced by the defaults.
  testkit::write_file(file, "[computer\n");
  EXPECT_NE(keys::set_config_key("computer.enabled", "true").error().find("nothing was changed"),
            std::string::npos);
  EXPECT_EQ(testkit::read_file(file), "[computer\n");
}

TEST(ComputerConfig, SaveLayoutReadsBackInTomllib) {
  testkit::TempHome home;
  const auto file = home.path() / ".vesk/computer.toml";
  ComputerConfig c;
  c.enabled = true;
  c.allowed_bundle_ids = {"org.example.one"};
  c.denied_bundle_ids = {"a\"b", "c"};
  ASSERT_TRUE(keys::save(c));
  EXPECT_EQ(testkit::read_file(file),
            "[computer]\nenabled = true\ndry_run = false\nbackend = \"osascript\"\n"
            "capture_mode = \"som\"\napproval = \"session\"\nverify = true\n"
            "allowed_bundle_ids = [\"org.example.one\"]\ndenied_bundle_ids = [\n"
            "    \"a\\\"b\",\n    \"c\",\n]\ncua_command = \"cua-driver\"\n"
            "cua_telemetry = false\nnoninteractive = false\n");
  EXPECT_EQ(testing::tomllib_repr(file),
            "{'computer': {'enabled': True, 'dry_run': False, 'backend': 'osascript', "
            "'capture_mode': 'som', 'approval': 'session', 'verify': True, "
            "'allowed_bundle_ids': ['org.example.one'], 'denied_bundle_ids': ['a\"b', 'c'], "
            "'cua_command': 'cua-driver', 'cua_telemetry': False, 'noninteractive': False}}");
  const ComputerConfig back = load_config();
  EXPECT_EQ(back.denied_bundle_ids, c.denied_bundle_ids);
}

}  // namespace
}  // namespace vesk::computer::config
