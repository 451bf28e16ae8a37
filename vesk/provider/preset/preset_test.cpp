// Presets: the file's shape, byte order of application, and the reports of refused controls.
#include "vesk/provider/preset/preset.h"

#include <gtest/gtest.h>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "vesk/provider/request_settings.h"
#include "vesk/reasoning/flags.h"
#include "vesk/sampling/flags.h"
#include "vesk/sampling/store.h"

namespace vesk::provider::preset {
namespace {

using Strings = std::vector<std::string>;

// Presets are written into a temporary home directory while the controls they apply are
// process-wide, so the directory is new for each test but the settings must be reset by hand.
class Presets : public ::testing::Test {
 protected:
  // The output format is not reset because the only value these tests try for it is refused.
  void TearDown() override {
    sampling::flags::set({});
    reasoning::flags::set_effort("");
    reasoning::flags::set_display("summary");
    tool_choice::set({});
  }
  void write(const std::string& text) {
    testkit::write_file(home_.path() / ".vesk" / "presets.toml", text);
  }
  testkit::TempHome home_;
};

// Upper-case letters sort before lower-case ones in byte order, so "Temperature" heads the
// problems even though it stands after top_p in the file.
TEST_F(Presets, ControlsApplyInByteOrderAndRefusalsAreReported) {
  write(
      "[fast]\ntop_k = \"40\"\neffort = \"turbo\"\ndisplay = \"full\"\n"
      "top_p = \"1.5\"\nTemperature = \"0.2\"\ntool_choice = \"grep\"\n"
      "[calm]\ntemperature = \"default\"\n");
  EXPECT_EQ(names(), (Strings{"calm", "fast"}));
  auto fast = resolve("fast");
  ASSERT_TRUE(fast);
  const Applied got = apply(*fast);
  EXPECT_EQ(got.applied, (Strings{"display", "effort", "tool_choice", "top_k"}));
  EXPECT_EQ(got.problems, (Strings{"Temperature (unknown control)", "top_p=1.5 (rejected)"}));
  EXPECT_EQ(reasoning::flags::display(), "full");
  EXPECT_EQ(reasoning::flags::effort(), "turbo");
  EXPECT_EQ(tool_choice::get(), (ToolChoice{ToolChoice::Tool{"grep"}}));
  // A sampling control reaches both the live flags and the stored configuration, so both are
  // checked.
  EXPECT_EQ(sampling::flags::snapshot().top_k, 40u);
  EXPECT_EQ(sampling::store::load_config().top_k, 40u);

  // The text "default" is accepted as a temperature, and the stored value then reads 0.7.
  const Applied calm = apply(*resolve("calm"));
  EXPECT_EQ(calm.applied, (Strings{"temperature"}));
  EXPECT_EQ(sampling::store::load_config().temperature, 0.7f);
  EXPECT_FALSE(resolve("Calm"));
}

// "verbose" is listed as applied although the display still reads "summary": the list says that
// the setter was called, not that the value changed. An empty tool choice is refused and shows as
// nothing after the equals sign.
TEST_F(Presets, OtherControls) {
  const Applied got = apply(
      {{"display", "verbose"}, {"output_format", "yaml"}, {"tool_choice", ""}, {"effort", "low"}});
  EXPECT_EQ(got.applied, (Strings{"display", "effort"}));
  EXPECT_EQ(got.problems, (Strings{"output_format=yaml (rejected)", "tool_choice= (rejected)"}));
  EXPECT_EQ(reasoning::flags::display(), "summary");
  const Applied none = apply({});
  EXPECT_TRUE(none.applied.empty() && none.problems.empty());
}

TEST_F(Presets, FileShapeErrorsGiveNoPresets) {
  // In order: a float value, which also costs the valid [other] preset, a boolean, a nested table,
  // a string outside any table, and broken syntax.
  const char* const bad[] = {
      "[calm]\ntemperature = 0.3\n[other]\neffort = \"low\"\n",
      "[calm]\nflag = true\n",
      "[calm.inner]\neffort = \"low\"\n",
      "top = \"x\"\n[calm]\neffort = \"low\"\n",
      "[calm\n",
  };
  for (const char* text : bad) {
    write(text);
    EXPECT_TRUE(load().empty()) << text;
  }
  // Replacing the bad file with a good one is enough for the preset to appear, as nothing is
  // cached between loads.
  write("[calm]\neffort = \"low\"\n");
  EXPECT_EQ(names(), (Strings{"calm"}));
  // The valid file is still on disk, so the empty result below comes from the missing HOME alone.
  testkit::ScopedEnv no_home("HOME", nullptr);
  EXPECT_FALSE(presets_path());
  EXPECT_TRUE(load().empty());
}

}  // namespace
}  // namespace vesk::provider::preset
