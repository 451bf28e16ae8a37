// The full-screen composer: a fresh text area has plain cursor styles, the flags follow commit,
// clear and set_text.
#include "vesk/repl/state/composer_state.h"

#include <gtest/gtest.h>

#include "vesk/tui/buffer.h"

namespace vesk::repl {
namespace {

// The composer drawn into a small buffer: no cell may carry the text area's default cursor
// (reversed) or cursor-line (underlined) style.
bool drawn_plain(const ComposerState& c) {
  tui::Buffer buf(tui::Rect{0, 0, 10, 3});
  c.textarea.render(tui::Rect{0, 0, 10, 3}, buf);
  for (std::uint16_t y = 0; y < 3; ++y)
    for (std::uint16_t x = 0; x < 10; ++x) {
      if (buf.at(x, y).modifier != tui::Modifier::None) return false;
    }
  return true;
}

TEST(ComposerState, FreshTextAreasArePlain) {
  ComposerState c;
  EXPECT_EQ(c.textarea.lines(), std::vector<std::string>{""});
  EXPECT_TRUE(c.idle);
  EXPECT_FALSE(c.steer);
  c.insert_str("ab");
  EXPECT_TRUE(drawn_plain(c));
  c.set_text("x\ny");
  EXPECT_TRUE(drawn_plain(c));
  c.commit();
  EXPECT_TRUE(drawn_plain(c));
}

TEST(ComposerState, FlagsAndText) {
  ComposerState c;
  c.idle = false;
  c.steer = true;
  c.set_text("one\ntwo");
  EXPECT_EQ(c.content(), "one\ntwo");
  EXPECT_EQ(c.textarea.cursor(), (std::pair<std::size_t, std::size_t>{1, 3}));
  EXPECT_FALSE(c.idle);  // set_text keeps the flags
  c.insert_str("!");
  EXPECT_EQ(c.content(), "one\ntwo!");
  c.ghost_hint = "hint";
  EXPECT_EQ(c.commit(), "one\ntwo!");
  EXPECT_EQ(c.content(), "");
  EXPECT_TRUE(c.idle);
  EXPECT_TRUE(c.steer);
  EXPECT_FALSE(c.ghost_hint);
  c.idle = false;
  c.set_text("z");
  c.clear();
  EXPECT_EQ(c.content(), "");
  EXPECT_TRUE(c.idle);
  EXPECT_TRUE(c.steer);  // clear keeps steer
}

TEST(ComposerState, LongInsertMatchesTheTextArea) {
  // A long paste takes the one-pass splice; it must leave what character-wise insertion does.
  std::string paste;
  for (int i = 0; i < 60; ++i)
    paste += "line \u00e9 " + std::to_string(i) + (i % 7 ? "\n" : "\r\n");
  paste += "end";
  for (const char* before : {"", "ab", "x\u00e9y"}) {
    ComposerState fast;
    fast.set_text(before);
    fast.textarea.move_cursor(tui::CursorMove::Back);
    tui::TextArea slow = fast.textarea;
    fast.insert_str(paste);
    slow.insert_str(paste);
    EXPECT_EQ(fast.textarea.lines(), slow.lines()) << before;
    EXPECT_EQ(fast.textarea.cursor(), slow.cursor()) << before;
    EXPECT_TRUE(drawn_plain(fast));
  }
}

}  // namespace
}  // namespace vesk::repl
