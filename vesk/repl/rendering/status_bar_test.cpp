// The line-mode status text cut at the documented widths, and the full-screen segments.
#include "vesk/repl/rendering/status_bar.h"

#include <gtest/gtest.h>

#include "testkit/scoped_env.h"
#include "vesk/repl/rendering/status_bar_model.h"
#include "vesk/repl/rendering/theme.h"
#include "vesk/util/model_name.h"

namespace vesk::repl::rendering {
namespace {

using status_bar::display_width::display_width;
using status_bar::status_bar_text::status_bar_text;

// Pins the one-string status text from status_bar_text, and the segments and info text of the
// full-screen bar. The widths are stated in display_width counts, where an escape is worth nothing
// and a character one, whatever its byte length. Many expectations are whole strings with their
// escapes and resets, so a change to the wording of a hint shifts several numbers here at once.
TEST(StatusBarText, DisplayWidthSkipsEscapes) {
  EXPECT_EQ(display_width(""), 0u);
  EXPECT_EQ(display_width("\x1b[38;5;160mab\x1b[0m"), 2u);
  EXPECT_EQ(display_width("⏵⏵ 漢"), 4u);  // wide characters count one
  EXPECT_EQ(display_width(status_bar::kIdleSuffix), 52u);
  EXPECT_EQ(display_width(status_bar::kSteeringSuffix), 44u);
}

TEST(StatusBarText, CutByPriority) {
  testkit::ScopedEnv dev("VESK_DEV", "0");
  const std::string c = theme::to_ansi::fg("error");
  const std::string left = c + "  ⏵⏵ ask permissions on\x1b[0m\x1b[2m";
  const std::string suffix(status_bar::kIdleSuffix);
  const std::string full = left + suffix + "\x1b[0m";
  // 23 characters of mode text and 52 of idle hint; the widths 75 and 76 below sit on either side
  // of this sum.
  ASSERT_EQ(display_width(full), 75u);
  // The first 47 characters of the hint: a cut counted in characters, through "◐" and "·".
  const std::string first47 = " (shift+tab to cycle)             ◐ medium · /e";
  // These 47 characters are 50 bytes, as "◐" takes three and "·" two, so a cut made by bytes would
  // end too early.
  ASSERT_EQ(display_width(first47), 47u);
  struct Case {
    std::uint16_t w;
    std::string want;
  } cases[] = {
      {200, full},
      {76, full},
      {75, left + first47 + "...\x1b[0m"},
      {30, left + "...\x1b[0m"},
      {24, c + "  ⏵⏵ ask...\x1b[0m"},
      {0, c + "  ⏵⏵ ask...\x1b[0m"},
  };
  // The 75 characters appear whole at 76 but not at 75: one column must stay free. At 30 the mode
  // text survives with dots in place of the hint; at 24 and at 0 the mode text itself is
  // shortened.
  for (const Case& k : cases) EXPECT_EQ(status_bar_text("ask", k.w, false), k.want) << k.w;
  // 23 of mode text, 47 of hint and 3 dots.
  EXPECT_EQ(display_width(status_bar_text("ask", 75, false)), 73u);
  // 44 + 23 = 67 fits in 68 but not 67.
  EXPECT_EQ(status_bar_text("ask", 68, true),
            left + std::string(status_bar::kSteeringSuffix) + "\x1b[0m");
  // room = 66 - 23 - 4 = 39 characters of the steering hint.
  EXPECT_EQ(display_width(status_bar_text("ask", 67, true)), 65u);
}

TEST(StatusBarText, DevelopmentBuildColoursTheModeAsVerb) {
  testkit::ScopedEnv dev("VESK_DEV", "1");
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(status_bar_text("ask", 200, false).rfind(theme::to_ansi::fg("verb"), 0), 0u);
}

using status_bar_model::SbSegment;
using status_bar_model::StatusBarModel;

TEST(StatusBarSegments, OrderAndKinds) {
  StatusBarModel m;
  m.mode_label = "[BUILD]";
  EXPECT_EQ(status_bar_model::segments::segments(m),
            (std::vector<SbSegment>{{"⏵⏵ [BUILD] permissions on", 0},
                                    {"  (shift+tab to cycle) · ◐ medium · /effort", 1}}));
  m.queued = 2;
  m.monitors = 1;
  m.steering = true;
  m.remote = true;
  m.usage.input_tokens = 1000;
  m.info = "p/m";
  // The steering text has taken the place of the shift+tab hint, and 1000 tokens read "1.0k".
  EXPECT_EQ(status_bar_model::segments::segments(m),
            (std::vector<SbSegment>{{"⏵⏵ [BUILD] permissions on", 0},
                                    {"  ⏵⏵ 2 queued", 3},
                                    {"  ⏳ 1 monitor", 3},
                                    {"  steering mode — enter to redirect", 1},
                                    {"  Remote Vesk active", 3},
                                    {"  [1.0k]", 1},
                                    {"  p/m", 1}}));
  m.monitors = 2;
  m.added_dir = "";  // present but empty still replaces the hint
  // Unlike an empty added_dir, an empty info adds no segment, so the token count comes last.
  m.info = "";
  auto s = status_bar_model::segments::segments(m);
  EXPECT_EQ(s[2].text, "  ⏳ 2 monitors");
  EXPECT_EQ(s[3], (SbSegment{"  ", 2}));
  EXPECT_EQ(s.back().text, "  [1.0k]");
}

TEST(StatusBarInfo, Format) {
  using status_bar_model::info::format;
  EXPECT_EQ(format("openai", "m", "/home/u/proj", "main"),
            "openai/" + util::model_name::display("m") + " · proj · main");
  EXPECT_EQ(format("", "m", "", ""), util::model_name::display("m"));
  // Only '/' separates path parts, so this path counts as a single part.
  EXPECT_EQ(format("", "", "C:\\work\\proj", ""), "C:\\work\\proj");
  // Nothing follows the final slash, so the directory drops out.
  EXPECT_EQ(format("", "", "/home/u/", ""), "");
  // A provider without a model is left out.
  EXPECT_EQ(format("openai", "", "", "dev"), "dev");
}

}  // namespace
}  // namespace vesk::repl::rendering
