// Event descriptions.
#include "vesk/tui/event.h"

#include <fmt/format.h>

#include "vesk/tui/measure.h"

namespace vesk::tui {

namespace {

// Turns input events into short one-line descriptions. describe for an Event picks the V overload
// for the type it holds; key events go on to the KeyEvent version, which joins modifiers, key name
// and kind, as in "key Ctrl+'c' press". Mouse events share the modifier prefix from mods.
std::string key_name(const KeyCode& c) {
  using K = KeyCode::Kind;
  // There is no default label, so a value outside the listed kinds falls through to the question
  // mark at the end.
  switch (c.kind) {
    case K::Backspace:
      return "Backspace";
    case K::Enter:
      return "Enter";
    case K::Left:
      return "Left";
    case K::Right:
      return "Right";
    case K::Up:
      return "Up";
    case K::Down:
      return "Down";
    case K::Home:
      return "Home";
    case K::End:
      return "End";
    case K::PageUp:
      return "PageUp";
    case K::PageDown:
      return "PageDown";
    case K::Tab:
      return "Tab";
    case K::BackTab:
      return "BackTab";
    case K::Delete:
      return "Delete";
    case K::Insert:
      return "Insert";
    case K::F:
      return fmt::format("F{}", c.n);
    case K::Char: {
      // Named in words, since a quoted blank is easy to misread.
      if (c.ch == ' ') return "Space";
      std::string s;
      append_utf8(s, c.ch);
      // The quotes set a typed character apart from a named key. The code point is written as
      // UTF-8, so a character outside ASCII takes several bytes.
      return "'" + s + "'";
    }
    case K::Null:
      return "Null";
    case K::Esc:
      return "Esc";
    case K::CapsLock:
      return "CapsLock";
    case K::ScrollLock:
      return "ScrollLock";
    case K::NumLock:
      return "NumLock";
    case K::PrintScreen:
      return "PrintScreen";
    case K::Pause:
      return "Pause";
    case K::Menu:
      return "Menu";
    case K::KeypadBegin:
      return "KeypadBegin";
    case K::Media:
      return fmt::format("Media{}", c.n);
    case K::Modifier:
      return fmt::format("Modifier{}", c.n);
  }
  return "?";
}

// The order is fixed whatever the bits' order, and each name carries its own plus sign, so the
// result can go straight before a key or mouse action. Control with Shift gives "Ctrl+Shift+"; no
// modifiers give an empty string.
std::string mods(KeyModifiers m) {
  std::string s;
  if (has(m, KeyModifiers::Control)) s += "Ctrl+";
  if (has(m, KeyModifiers::Alt)) s += "Alt+";
  if (has(m, KeyModifiers::Shift)) s += "Shift+";
  if (has(m, KeyModifiers::Super)) s += "Super+";
  if (has(m, KeyModifiers::Hyper)) s += "Hyper+";
  if (has(m, KeyModifiers::Meta)) s += "Meta+";
  return s;
}

const char* button(MouseButton b) {
  switch (b) {
    case MouseButton::Left:
      return "left";
    case MouseButton::Middle:
      return "middle";
    case MouseButton::Right:
      return "right";
  }
  return "?";
}

}  // namespace

std::string describe(const KeyEvent& k) {
  // Any kind other than Press and Repeat is described as a release.
  const char* kind = k.kind == KeyEventKind::Press    ? "press"
                     : k.kind == KeyEventKind::Repeat ? "repeat"
                                                      : "release";
  return fmt::format("key {}{} {}", mods(k.modifiers), key_name(k.code), kind);
}

std::string describe(const Event& e) {
  struct V {
    std::string operator()(const KeyEvent& k) const { return describe(k); }
    std::string operator()(const MouseEvent& m) const {
      using K = MouseEvent::Kind;
      std::string what;
      // Only down, up and drag name a button; moves and scrolls leave m.button unread.
      switch (m.kind) {
        case K::Down:
          what = fmt::format("down-{}", button(m.button));
          break;
        case K::Up:
          what = fmt::format("up-{}", button(m.button));
          break;
        case K::Drag:
          what = fmt::format("drag-{}", button(m.button));
          break;
        case K::Moved:
          what = "moved";
          break;
        case K::ScrollDown:
          what = "scroll-down";
          break;
        case K::ScrollUp:
          what = "scroll-up";
          break;
        case K::ScrollLeft:
          what = "scroll-left";
          break;
        case K::ScrollRight:
          what = "scroll-right";
          break;
      }
      // The column comes before the row: a left press with Control at column 10, row 4 reads
      // "mouse Ctrl+down-left 10,4".
      return fmt::format("mouse {}{} {},{}", mods(m.modifiers), what, m.column, m.row);
    }
    std::string operator()(const PasteEvent& p) const {
      std::string esc;
      // Line feeds are escaped to keep the description on one line, and backslashes are doubled so
      // that a pasted backslash followed by n differs from a real line feed. Other bytes, quotes
      // among them, pass through as they are.
      for (char c : p.text) {
        if (c == '\n')
          esc += "\\n";
        else if (c == '\\')
          esc += "\\\\";
        else
          esc += c;
      }
      return "paste \"" + esc + "\"";
    }
    std::string operator()(const FocusEvent& f) const {
      return f.gained ? "focus gained" : "focus lost";
    }
    std::string operator()(const ResizeEvent& r) const {
      // Columns come first, so 80 columns by 24 rows reads "resize 80x24".
      return fmt::format("resize {}x{}", r.cols, r.rows);
    }
    std::string operator()(const ReadErrorEvent& r) const {
      return fmt::format("read-error {}", r.error);
    }
  };
  // The choice of overload is checked at compile time, so a new alternative in Event needs an
  // overload in V that accepts it.
  return std::visit(V{}, e);
}

}  // namespace vesk::tui
