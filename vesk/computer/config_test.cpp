// Reading computer.toml: the three forms of the table, and defaults for anything unusable.
#include "vesk/computer/config.h"

#include <gtest/gtest.h>

#include "testkit/temp_home.h"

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
      {"[computer]\nenabled = \"yes\"\nbackend = \"cua-driver\"\n", false, "osascript"},
      {"computer = \"x\"\n", false, "osascript"},
      {"[computer]\nenabled = true\nenabled = false\n", false, "osascript"},
      {"[computer]\nallowed_bundle_ids = [1]\nenabled = true\n", false, "osascript"},
  };
  for (const auto& c : cases) {
    testkit::write_file(file, c.text);
    const ComputerConfig got = load_config();
    EXPECT_EQ(got.enabled, c.enabled) << c.text;
    EXPECT_EQ(got.backend, c.backend) << c.text;
  }
  EXPECT_EQ(cua_install_hint().rfind("/bin/bash -c \"$(curl -fsSL ", 0), 0u);
}

}  // namespace
}  // namespace vesk::computer::config
