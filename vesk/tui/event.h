// Terminal input events: keys with modifiers and kinds, mouse, paste, focus, resize and read
// errors.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace vesk::tui {

struct KeyCode {
  enum class Kind : std::uint8_t {
    Backspace,
    Enter,
    Left,
    Right,
    Up,
    Down,
    Home,
    End,
    PageUp,
    PageDown,
    Tab,
    BackTab,
    Delete,
    Insert,
    F,     // function key `n`
    Char,  // the character `ch`
    Null,
    Esc,
    CapsLock,
    ScrollLock,
    NumLock,
    PrintScreen,
    Pause,
    Menu,
    KeypadBegin,
    Media,     // a media key, `n` its code
    Modifier,  // a modifier key on its own, `n` its code
  };
  Kind kind = Kind::Null;
  char32_t ch = 0;
  std::uint8_t n = 0;

  static KeyCode of(Kind k) { return KeyCode{k, 0, 0}; }
  static KeyCode character(char32_t c) { return KeyCode{Kind::Char, c, 0}; }
  static KeyCode function(std::uint8_t n) { return KeyCode{Kind::F, 0, n}; }
  friend bool operator==(const KeyCode&, const KeyCode&) = default;
};

enum class KeyModifiers : std::uint8_t {
  None = 0,
  Shift = 1,
  Control = 2,
  Alt = 4,
  Super = 8,
  Hyper = 16,
  Meta = 32,
};
constexpr KeyModifiers operator|(KeyModifiers a, KeyModifiers b) {
  return KeyModifiers(std::uint8_t(a) | std::uint8_t(b));
}
constexpr bool has(KeyModifiers set, KeyModifiers m) {
  return (std::uint8_t(set) & std::uint8_t(m)) != 0;
}

enum class KeyEventKind : std::uint8_t { Press, Repeat, Release };

struct KeyEvent {
  KeyCode code;
  KeyModifiers modifiers = KeyModifiers::None;
  KeyEventKind kind = KeyEventKind::Press;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

enum class MouseButton : std::uint8_t { Left, Middle, Right };

struct MouseEvent {
  enum class Kind : std::uint8_t {
    Down,
    Up,
    Drag,
    Moved,
    ScrollDown,
    ScrollUp,
    ScrollLeft,
    ScrollRight
  };
  Kind kind = Kind::Moved;
  MouseButton button = MouseButton::Left;  // for Down, Up and Drag
  std::uint16_t column = 0;                // counted from 0
  std::uint16_t row = 0;
  KeyModifiers modifiers = KeyModifiers::None;
  friend bool operator==(const MouseEvent&, const MouseEvent&) = default;
};

struct PasteEvent {
  std::string text;  // line breaks as "\n"
  friend bool operator==(const PasteEvent&, const PasteEvent&) = default;
};
struct FocusEvent {
  bool gained = true;
  friend bool operator==(const FocusEvent&, const FocusEvent&) = default;
};
struct ResizeEvent {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const ResizeEvent&, const ResizeEvent&) = default;
};
// The input could not be read any more; no event follows.
struct ReadErrorEvent {
  int error = 0;  // errno, 0 at end of input
  friend bool operator==(const ReadErrorEvent&, const ReadErrorEvent&) = default;
};

using Event =
    std::variant<KeyEvent, MouseEvent, PasteEvent, FocusEvent, ResizeEvent, ReadErrorEvent>;

// One line describing the event, e.g. "key Ctrl+End press" or "mouse scroll-down 9,4": what the
// test program prints and the tests read.
std::string describe(const Event& e);
std::string describe(const KeyEvent& k);

}  // namespace vesk::tui
