// The combination grammar and the exact match of an event against a combination.
#include "vesk/repl/loop/run/keymap/keycombo.h"

#include <gtest/gtest.h>

namespace vesk::repl::loop::run::keymap::keycombo {
namespace {

using tui::KeyCode;
using tui::KeyModifiers;
constexpr auto kCtrl = KeyModifiers::Control;
constexpr auto kShift = KeyModifiers::Shift;
constexpr auto kAlt = KeyModifiers::Alt;

// The refused rows mark the borders of the grammar. 255 is the highest function key number and 256
// fails; "f-1" fails the digit test and is too long for a character; "f" alone has no digits and
// is the letter. In "a+b" the second key replaces the first.
TEST(KeyCombo, Parse) {
  struct Case {
    const char* text;
    std::optional<KeyCombo> want;
  } cases[] = {
      {"ctrl+r", KeyCombo{KeyCode::character(U'r'), kCtrl}},
      {"Ctrl + R", KeyCombo{KeyCode::character(U'r'), kCtrl}},
      {"control+r", KeyCombo{KeyCode::character(U'r'), kCtrl}},
      {"ctrl+shift+f5", KeyCombo{KeyCode::function(5), kCtrl | kShift}},
      {"option+1", KeyCombo{KeyCode::character(U'1'), kAlt}},
      {"alt+F255", KeyCombo{KeyCode::function(255), kAlt}},
      {"f", KeyCombo{KeyCode::character(U'f'), KeyModifiers::None}},
      {"a+b", KeyCombo{KeyCode::character(U'b'), KeyModifiers::None}},
      {"ctrl++x", KeyCombo{KeyCode::character(U'x'), kCtrl}},  // empty pieces are dropped
      {"alt+\u00e9", KeyCombo{KeyCode::character(U'\u00e9'), kAlt}},
      {"f256", std::nullopt},
      {"ctrl+enter", std::nullopt},
      {"ctrl", std::nullopt},
      {"", std::nullopt},
      {"ctrl+ab", std::nullopt},
      {"+", std::nullopt},
      {"ctrl+f-1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.text), c.want) << c.text;
}

// Starts from a matching event and changes the modifiers, the character, the number or the kind,
// so that a failure points at the part compared wrongly.
TEST(KeyCombo, MatchesExactly) {
  const KeyCombo ctrl_r = *parse("ctrl+r");
  EXPECT_TRUE(matches(ctrl_r, KeyCode::character(U'r'), kCtrl));
  EXPECT_FALSE(matches(ctrl_r, KeyCode::character(U'R'), kCtrl | kShift));
  // An extra Shift is enough to fail: modifiers are compared for equality, not for containing the
  // wanted ones.
  EXPECT_FALSE(matches(ctrl_r, KeyCode::character(U'r'), kCtrl | kShift));
  EXPECT_FALSE(matches(ctrl_r, KeyCode::character(U'r'), KeyModifiers::None));
  EXPECT_FALSE(matches(ctrl_r, KeyCode::character(U'R'), kCtrl));  // stored in lower case
  const KeyCombo f5 = *parse("f5");
  EXPECT_TRUE(matches(f5, KeyCode::function(5), KeyModifiers::None));
  EXPECT_FALSE(matches(f5, KeyCode::function(6), KeyModifiers::None));
  EXPECT_FALSE(matches(f5, KeyCode::character(U'5'), KeyModifiers::None));
  // Built by hand because parse yields function keys and characters but no media keys. The last
  // value is the code that must agree: 7 matches 7 and not 8.
  const KeyCombo media{KeyCode{KeyCode::Kind::Media, 0, 7}, KeyModifiers::None};
  EXPECT_TRUE(matches(media, KeyCode{KeyCode::Kind::Media, 0, 7}, KeyModifiers::None));
  EXPECT_FALSE(matches(media, KeyCode{KeyCode::Kind::Media, 0, 8}, KeyModifiers::None));
}

}  // namespace
}  // namespace vesk::repl::loop::run::keymap::keycombo
