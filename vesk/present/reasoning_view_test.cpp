// The reasoning view's modes and condensing, and the tool-result printer's layout.
#include "vesk/present/reasoning_view.h"

#include <gtest/gtest.h>

namespace vesk::present {
namespace {

TEST(ReasoningView, Modes) {
  EXPECT_EQ(render_reasoning("full", "", std::nullopt), "");
  EXPECT_EQ(render_reasoning("off", "x", std::string("s")), std::nullopt);
  // The blank summary counts as none, so the text is condensed to its first sentence.
  EXPECT_EQ(render_reasoning("summary", "First. Second.", std::string("  ")), "First.");
  EXPECT_EQ(render_reasoning("summary", "x", std::string("  short \n")), "short");
  // The capital letter makes this an unknown mode, handled as summary.
  EXPECT_EQ(render_reasoning("Full", "Is it? Yes.", std::nullopt), "Is it?");
  EXPECT_EQ(render_active(2, "all of it", std::nullopt), "all of it");
  EXPECT_EQ(render_active(0, "x", std::nullopt), std::nullopt);
  // Level 7 is neither 0 nor 2 and so means summary.
  EXPECT_EQ(render_active(7, "a. b", std::nullopt), "a.");
}

TEST(ReasoningView, Condense) {
  // The first full stop is the one inside 1.5, and the cut comes right after it.
  EXPECT_EQ(condense("  The value is 1.5 today. More."), "The value is 1.");
  EXPECT_EQ(condense(std::string(500, 'a')), std::string(200, 'a'));
  EXPECT_EQ(condense("\u00a0 \n"), "");
  EXPECT_EQ(condense("\u3000wow!\u3000"), "wow!");
}

TEST(ToolResultPrinter, Layout) {
  // Seven lines with a closing newline: five are printed, and the count covers the other 7 - 5 =
  // 2.
  EXPECT_EQ(format_tool_result("bash", "1\n2\n3\n4\n5\n6\n7\n", false),
            "\x1b[38;5;10m+ [bash] \x1b[0m1\r\n         2\r\n         3\r\n         4\r\n"
            "         5\r\n         ... (2 more lines)\r\n");
  EXPECT_EQ(format_tool_result("read", "", true), "\x1b[38;5;9mx [read] \x1b[0m");
}

}  // namespace
}  // namespace vesk::present
