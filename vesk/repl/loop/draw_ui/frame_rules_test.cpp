// The frame's scroll, hint, cursor and overlay rules on small frames.
#include <gtest/gtest.h>

#include "vesk/repl/loop/draw_ui/draw_ui.h"
#include "vesk/repl/loop/draw_ui/testdata/fixtures.h"
#include "vesk/repl/rendering/theme.h"

namespace vesk::repl::loop::draw_ui {
namespace {

namespace fx = fixtures;

struct Drawn {
  tui::Buffer buf;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> cursor;
};

std::string row(const Drawn& d, std::size_t y) {
  std::string r = d.buf.text_rows()[y];
  while (!r.empty() && r.back() == ' ') r.pop_back();
  return r;
}

Drawn draw(AppState& s, std::uint16_t w, std::uint16_t h) {
  Drawn d{tui::Buffer(tui::Rect{0, 0, w, h}), std::nullopt};
  tui::Frame f(d.buf, d.buf.area());
  draw_ui(f, s, fx::kNow);
  d.cursor = f.cursor();
  return d;
}

AppState long_transcript() {
  AppState s = fx::base();
  s.focus_layout = true;
  for (int i = 0; i < 30; ++i) s.history.add_prompt("prompt " + std::to_string(i));
  return s;  // 60 rows
}

TEST(FrameRules, OffsetClampedWhenNotFollowing) {
  AppState s = long_transcript();
  s.auto_scroll = false;
  s.scroll = 500;
  draw(s, 40, 24);  // transcript region of 20 rows: max scroll 40
  EXPECT_EQ(s.scroll, 40);
  EXPECT_FALSE(s.jump_hint_area);  // at the bottom: no hint
  s.scroll = 10;
  Drawn d = draw(s, 40, 24);
  EXPECT_EQ(s.scroll, 10);
  ASSERT_TRUE(s.jump_hint_area);
  EXPECT_EQ(*s.jump_hint_area, (HintRect{11, 19, 29, 1}));
  EXPECT_EQ(row(d, 0), "❯ prompt 5");
  // Follow set: the offset goes to the bottom and the hint goes away.
  s.auto_scroll = true;
  draw(s, 40, 24);
  EXPECT_EQ(s.scroll, 40);
  EXPECT_FALSE(s.jump_hint_area);
}

TEST(FrameRules, HintOnNarrowAndLowRegions) {
  AppState s = long_transcript();
  s.auto_scroll = false;
  s.scroll = 0;
  Drawn d = draw(s, 20, 24);
  ASSERT_TRUE(s.jump_hint_area);
  EXPECT_EQ(*s.jump_hint_area, (HintRect{0, 19, 20, 1}));
  EXPECT_EQ(d.buf.at(0, 19).bg, tui::Color::DarkGray);
  draw(s, 40, 5);  // a transcript region of one row never shows the hint
  EXPECT_FALSE(s.jump_hint_area);
}

TEST(FrameRules, BannerHiddenPutsTheTranscriptAtTheTop) {
  AppState s = long_transcript();
  Drawn d = draw(s, 40, 24);
  EXPECT_EQ(row(d, 18), "❯ prompt 29");
  EXPECT_EQ(row(d, 0), "❯ prompt 20");
  s.focus_layout = false;
  d = draw(s, 40, 24);
  EXPECT_NE(d.buf.text_rows()[0].find("██"), std::string::npos);
}

TEST(FrameRules, CursorAndGhostHint) {
  AppState s = fx::base();
  s.focus_layout = true;
  s.composer.insert_str("é");
  s.composer.ghost_hint = "xplain";
  Drawn d = draw(s, 40, 10);
  ASSERT_TRUE(d.cursor);
  EXPECT_EQ(*d.cursor, (std::pair<std::uint16_t, std::uint16_t>{3, 7}));  // one column after "▎ "
  EXPECT_EQ(row(d, 7), "▎ é xplain");
  EXPECT_EQ(d.buf.at(4, 7).fg, rendering::theme::to_toolkit::color("dim"));
  // A long line wraps: the chrome grows and the cursor follows the wrapped row.
  s.composer.set_text(std::string(38 * 2 + 1, 'a'));
  d = draw(s, 40, 10);
  EXPECT_EQ(*d.cursor, (std::pair<std::uint16_t, std::uint16_t>{3, 7}));
  EXPECT_EQ(row(d, 5), "▎ " + std::string(38, 'a'));
  EXPECT_EQ(row(d, 7), "  a xplain");
  // In the chrome's last column the hint is not drawn.
  s.composer.set_text(std::string(37, 'a'));
  d = draw(s, 40, 10);
  EXPECT_EQ(*d.cursor, (std::pair<std::uint16_t, std::uint16_t>{39, 7}));
  EXPECT_EQ(d.buf.at(39, 7).symbol, " ");
  // The folder modal draws its own caret.
  s.folder_modal.emplace();
  EXPECT_FALSE(draw(s, 40, 10).cursor);
}

TEST(FrameRules, PermissionDialogOverAPicker) {
  AppState s = fx::base();
  s.model_picker.emplace();
  overlay_slots().model_picker = [](tui::Frame& f, AppState&) {
    for (std::uint16_t y = 0; y < f.area().height; ++y)
      for (std::uint16_t x = 0; x < f.area().width; ++x) f.buffer().at(x, y).symbol = "m";
  };
  s.permission_dialog = PermissionDialogState{"bash(ls)", std::nullopt};
  Drawn d = draw(s, 80, 24);
  overlay_slots().model_picker = nullptr;
  EXPECT_EQ(d.buf.at(0, 0).symbol, "m");
  EXPECT_EQ(d.buf.at(14, 8).symbol, "╭");
  EXPECT_EQ(d.buf.at(20, 10).symbol, " ");  // the dialog's box is cleared
  // Suggestions are suppressed while a picker is open.
  EXPECT_EQ(suppress_reason(s), "pending_permission");
  s.permission_dialog.reset();
  EXPECT_EQ(suppress_reason(s), "modal");
}

TEST(FrameRules, SuggestionRowComesBackWhenTheComposerEmpties) {
  AppState s = fx::base();
  s.focus_layout = true;
  s.suggestions = std::vector<std::string>{"run the tests", std::string(30, 's')};
  Drawn d = draw(s, 80, 10);
  EXPECT_EQ(row(d, 6), "[F1] run the tests  [F2] " + std::string(23, 's') + "…");
  s.composer.set_text("typing");
  d = draw(s, 80, 10);
  EXPECT_EQ(row(d, 6),
            "────────────────────────────────────────────────────────────────────────────────");
  s.composer.clear();
  d = draw(s, 80, 10);
  EXPECT_EQ(row(d, 6).rfind("[F1] run the tests", 0), 0u);
}

}  // namespace
}  // namespace vesk::repl::loop::draw_ui
