// The nearest-colour rule and the [theme] overrides.
#include "vesk/repl/rendering/theme.h"

#include <gtest/gtest.h>

#include "testkit/temp_home.h"

namespace vesk::repl::rendering::theme {
namespace {

// Checks the colour arithmetic, the two built-in palettes and the handling of the user's
// overrides. The fixture holds a TempHome; write_prefs puts a tui.toml there, and
// overrides::user() and detail::build_palette() read it afresh on each call. palette() is built
// once per process and would not see such a change, so only ProcessPaletteAndConversions goes
// through it.
class Theme : public ::testing::Test {
 protected:
  void write_prefs(const std::string& text) {
    testkit::write_file(home_.path() / ".vesk" / "tui.toml", text);
  }
  testkit::TempHome home_;
};

TEST_F(Theme, RgbTo256) {
  struct Case {
    Rgb in;
    int out;
  } cases[] = {
      {{0, 0, 0}, 16},        {{255, 255, 255}, 231}, {{128, 128, 128}, 244},
      {{8, 8, 8}, 232},       {{13, 13, 13}, 232},    {{238, 238, 238}, 255},
      {{250, 250, 250}, 231},  // the cube's white is nearer than grey 238
      {{115, 0, 0}, 52},       // a tie between levels takes the lower
      {{155, 0, 0}, 88},      {{195, 0, 0}, 124},     {{235, 0, 0}, 160},
      {{44, 122, 57}, 239},  // grey 3533 beats cube 3549
      {{0, 100, 210}, 26},    {{175, 175, 175}, 145},
  };
  // The int conversions make a failure print numbers, as a stream writes a uint8_t as a character.
  for (const Case& c : cases)
    EXPECT_EQ(int(rgb_to_256(c.in)), c.out)
        << int(c.in[0]) << "," << int(c.in[1]) << "," << int(c.in[2]);
}

TEST_F(Theme, BuiltInThemesLeaveAsTheirIndexes) {
  struct Case {
    const char* role;
    int red, blue;
  } cases[] = {
      {"verb", 160, 26},   {"verb_shimmer", 203, 75}, {"warn", 130, 172},  {"success", 239, 239},
      {"error", 160, 160}, {"dim", 238, 238},         {"accent", 160, 26}, {"notice", 160, 26},
      {"prompt", 160, 32}, {"queued", 236, 236},
  };
  // Both themes can be built in one process this way. No tui.toml has been written in this test,
  // so the sizes count built-in roles alone.
  Palette red = detail::build_palette("red"), blue = detail::build_palette("blue");
  EXPECT_EQ(red.size(), 10u);
  EXPECT_EQ(blue.size(), 10u);
  for (const Case& c : cases) {
    // at() throws for a missing role, so a role dropped from either text fails here. The red
    // verb_shimmer {255, 75, 75} takes levels 255, 95 and 95: 16 + 180 + 6 + 1 = 203.
    EXPECT_EQ(int(rgb_to_256(red.at(c.role))), c.red) << c.role;
    EXPECT_EQ(int(rgb_to_256(blue.at(c.role))), c.blue) << c.role;
  }
  EXPECT_EQ(detail::build_palette("green"), red);  // any other name is the red theme
}

TEST_F(Theme, ProcessPaletteAndConversions) {
  EXPECT_FALSE(truecolor());
  EXPECT_EQ(to_ansi::fg("verb"), "\x1b[38;5;160m");  // the brand names no theme: red
  EXPECT_EQ(to_toolkit::color("verb"), tui::Color::indexed(160));
  EXPECT_EQ(resolve::rgb("no such role"), kFallback);
  // The fallback {175, 175, 175} lies exactly on the cube: 16 + 3 * 36 + 3 * 6 + 3 = 145.
  EXPECT_EQ(to_toolkit::color("no such role"), tui::Color::indexed(145));
  EXPECT_EQ(resolve::rgb("Verb"), kFallback);  // exact, case-sensitive
  // Cube black is at squared distance 14, the darkest grey at 49 + 36 + 25 = 110.
  EXPECT_EQ(safe_ansi({1, 2, 3}), "\x1b[38;5;16m");
  EXPECT_EQ(safe_color({0, 100, 210}), tui::Color::indexed(26));
}

TEST_F(Theme, OverridesReplaceAndAddOrAreDroppedWhole) {
  struct Case {
    std::string file;
    std::optional<Rgb> dim;  // none: no overrides at all
  } cases[] = {
      {"[theme]\ndim = [255, 0, 0]\n", Rgb{255, 0, 0}},
      {"[theme]\ndim = [255, 0, 0]\nverb = [300, 0, 0]\n", std::nullopt},
      {"[theme]\ndim = [255, 0, 0]\nverb = [1, 2]\n", std::nullopt},
      {"[theme]\ndim = [255, 0, 0]\nverb = \"red\"\n", std::nullopt},
      {"[theme]\ndim = [255, 0, 0]\nverb = [1.5, 0, 0]\n", std::nullopt},
      {"[theme]\ndim = [255, 0, 0]\nverb = [-1, 0, 0]\n", std::nullopt},
      {"theme = 3\n", std::nullopt},
      {"[theme\ndim = [255, 0, 0]\n", std::nullopt},  // syntax error
      {"[tui]\nauto_scroll = false\n", std::nullopt},
  };
  for (const Case& c : cases) {
    write_prefs(c.file);
    std::optional<Palette> user = overrides::user();
    ASSERT_EQ(user.has_value(), c.dim.has_value()) << c.file;
    Palette p = detail::build_palette("red");
    // Five of the files pair a valid dim with a bad verb; dim going back to 70 shows that one bad
    // entry discards its good neighbours.
    EXPECT_EQ(p.at("dim"), c.dim.value_or(Rgb{70, 70, 70})) << c.file;
  }
  write_prefs("[theme]\nnew_role = [1, 2, 3]\n");
  Palette p = detail::build_palette("blue");
  EXPECT_EQ(p.at("new_role"), (Rgb{1, 2, 3}));
  // A table that names only a new role leaves the built-in ones as they were.
  EXPECT_EQ(p.at("verb"), (Rgb{0, 100, 210}));
}

TEST_F(Theme, NoHomeOrNoFileMeansNoOverrides) {
  EXPECT_FALSE(overrides::user().has_value());
  // HOME must be set at this point, since a std::string cannot be built from a null pointer.
  const std::string saved = getenv("HOME");
  unsetenv("HOME");
  // EXPECT and not ASSERT: a failure must still reach the line that restores HOME, which the whole
  // process shares.
  EXPECT_FALSE(overrides::user().has_value());
  setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace vesk::repl::rendering::theme
