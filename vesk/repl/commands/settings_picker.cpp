// The interactive settings list and its value editor: one full frame per key.
#include "vesk/repl/commands/settings_picker.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "vesk/repl/commands/settings/delegates.h"
#include "vesk/repl/commands/settings/save.h"
#include "vesk/repl/commands/settings/screen.h"
#include "vesk/tui/control.h"

namespace vesk::repl::commands::settings_picker {
namespace {

using settings::options::SettingOption;

constexpr std::string_view kBrowse = "↑↓ navigate  Enter edit  Esc cancel";
constexpr std::string_view kSaved = "Saved. ↑↓ continue  Enter edit  Esc return to chat";
constexpr std::string_view kNotSaved = "Not saved. ↑↓ continue  Enter edit  Esc return to chat";

// The result points into ev and is valid only as long as ev is. Releases give null, so a key that
// reports both press and release acts once.
const tui::KeyEvent* pressed(const tui::Event& ev) {
  const auto* key = std::get_if<tui::KeyEvent>(&ev);
  if (!key || key->kind == tui::KeyEventKind::Release) return nullptr;
  return key;
}

bool is_ctrl_c(const tui::KeyEvent& k) {
  return k.code.kind == tui::KeyCode::Kind::Char && (k.code.ch == 'c' || k.code.ch == 'C') &&
         tui::has(k.modifiers, tui::KeyModifiers::Control);
}

void clear_and_leave_raw() {
  // The control calls below take the file descriptor, not the stream. Text still buffered in cout
  // has to go out first, or it could appear after the clear. Each caller turns raw mode back on
  // before it reads a key.
  std::cout << std::flush;
  // Output errors are ignored: the next frame draws everything again.
  (void)tui::control::move_cursor(STDOUT_FILENO, 0, 0);
  (void)tui::control::clear_screen(STDOUT_FILENO);
  (void)tui::control::disable_raw_mode();
}

// A section header (of the row it precedes) or a row.
struct DisplayLine {
  bool header;
  // Index into the rows, for a header as well, so that render can read the section name through
  // it.
  std::size_t row;
};

// Rows in sections A, A, B become five lines: header, row 0, row 1, header, row 2. Line and row
// indexes therefore drift apart, and render must search for the line of the selected row.
std::vector<DisplayLine> flat_display(const std::vector<SettingOption>& rows) {
  std::vector<DisplayLine> lines;
  std::string_view section;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].section != section) lines.push_back({true, i});
    section = rows[i].section;
    lines.push_back({false, i});
  }
  return lines;
}

void render(const config::LoadedConfig& loaded, const std::vector<SettingOption>& rows,
            std::size_t selected, std::string_view status) {
  clear_and_leave_raw();
  std::size_t visible = 20;
  // Four lines are set aside for the title, the workdir, the blank line and the status. A terminal
  // of 24 rows leaves 20, the same as the fallback; below 4 the result is set to 0 because the
  // unsigned subtraction would wrap.
  if (auto size = tui::control::size(STDOUT_FILENO)) visible = size->rows < 4 ? 0 : size->rows - 4;
  const std::vector<DisplayLine> lines = flat_display(rows);
  std::size_t at = 0;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (!lines[i].header && lines[i].row == selected) at = i;
  const std::size_t first = at < visible ? 0 : at - visible + 1;
  std::cout << "\x1b[1mVesk Code Settings\x1b[0m\r\nWorkdir: " << loaded.workdir.string()
            << "\r\n\r\n";
  std::size_t printed = 0;
  for (std::size_t i = first; i < lines.size() && printed < visible; ++i, ++printed) {
    const SettingOption& row = rows[lines[i].row];
    if (lines[i].header) {
      std::cout << "\x1b[33m" << row.section << "\x1b[0m\r\n";
    } else if (lines[i].row == selected) {
      std::cout << "\x1b[1;32m" << settings::screen::row_line(lines[i].row + 1, row)
                << "\x1b[0m\r\n";
    } else {
      std::cout << settings::screen::row_line(lines[i].row + 1, row) << "\r\n";
    }
  }
  // Blank lines fill a short list so the status stays at the same height.
  for (; printed < visible; ++printed) std::cout << "\r\n";
  std::cout << "  \x1b[2m" << status << "\x1b[0m\r\n" << std::flush;
  (void)tui::control::enable_raw_mode(STDIN_FILENO);
}

// The typed text, or none when cancelled.
Result<std::optional<std::string>> text_input(KeySource& keys, const SettingOption& row) {
  // Enter with nothing typed returns an empty string, not none; run treats both as no change. An
  // error from the key source is the outer result.
  clear_and_leave_raw();
  std::cout << "\x1b[1m" << row.label << "\x1b[0m (" << row.key << ")\r\nCurrent: \x1b[33m"
            << row.value << "\x1b[0m\r\n";
  if (!row.hint.empty()) std::cout << "Hint: " << row.hint << "\r\n";
  std::cout << "\r\nNew value: ";
  (void)tui::control::show_cursor(STDOUT_FILENO);
  // The prompt must leave the buffer before the loop blocks on a key.
  std::cout << std::flush;
  (void)tui::control::enable_raw_mode(STDIN_FILENO);
  std::string text;
  std::optional<std::string> result;
  for (;;) {
    auto ev = keys.next();
    // This return skips the clean-up after the loop. run makes up for it, since it sets raw mode
    // and hides the cursor on its way out.
    if (!ev) return fail(std::move(ev.error()));
    const tui::KeyEvent* k = pressed(*ev);
    if (!k) continue;
    // result is still unset here, which is what marks the edit as cancelled.
    if (is_ctrl_c(*k) || k->code.kind == tui::KeyCode::Kind::Esc) break;
    if (k->code.kind == tui::KeyCode::Kind::Enter) {
      result = text;
      break;
    }
    if (k->code.kind == tui::KeyCode::Kind::Backspace) {
      // With no text left, the erase sequence below would eat into the prompt.
      if (text.empty()) continue;
      // One whole scalar value: drop continuation bytes, then the lead byte.
      while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80)
        text.pop_back();
      if (!text.empty()) text.pop_back();
      std::cout << "\b \b" << std::flush;
      continue;
    }
    if (k->code.kind == tui::KeyCode::Kind::Char) {
      std::string bytes;
      // The code point is turned into UTF-8 by hand, with the length chosen by its range. U+00E9
      // is below 0x800 and becomes C3 A9; U+20AC is below 0x10000 and becomes E2 82 AC.
      const char32_t c = k->code.ch;
      if (c < 0x80) {
        bytes += static_cast<char>(c);
      } else if (c < 0x800) {
        bytes += static_cast<char>(0xC0 | (c >> 6));
        bytes += static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        bytes += static_cast<char>(0xE0 | (c >> 12));
        bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        bytes += static_cast<char>(0xF0 | (c >> 18));
        bytes += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes += static_cast<char>(0x80 | (c & 0x3F));
      }
      text += bytes;
      // Raw mode switches off the terminal's own echo, so typed text shows up only because it is
      // written here.
      std::cout << bytes << std::flush;
    }
  }
  (void)tui::control::disable_raw_mode();
  (void)tui::control::hide_cursor(STDOUT_FILENO);
  std::cout << std::flush;
  return result;
}

// highlighted is an index into the span passed in, not into the full list. The four spaces before
// other entries match the width of the marker, keeping the labels aligned.
void print_delegate_list(std::span<const settings::delegates::DelegateEntry> entries,
                         std::size_t highlighted) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (i == highlighted) {
      std::cout << "  \x1b[1;32m▶ " << e.label;
      if (!e.description.empty()) std::cout << "  \x1b[2m— " << e.description;
      std::cout << "\x1b[0m\r\n";
    } else {
      std::cout << "    " << e.label;
      if (!e.description.empty()) std::cout << "  \x1b[2m— " << e.description << "\x1b[0m";
      std::cout << "\r\n";
    }
  }
}

void render_picker(const SettingOption& row,
                   const std::vector<settings::delegates::DelegateEntry>& entries,
                   std::size_t selected, std::size_t height) {
  clear_and_leave_raw();
  std::cout << "\x1b[1m" << row.label << "\x1b[0m (" << row.key << ")\r\nCurrent: \x1b[33m"
            << row.value << "\x1b[0m\r\n\r\n";
  const std::size_t visible = height < 4 ? 0 : height - 4;
  const std::size_t first = selected < visible ? 0 : selected - visible + 1;
  // first is at most selected + 1, so the subtraction cannot wrap while selected is a valid index.
  // Height 10 shows 6 entries: with 12 entries and selected 9, first is 4, count is 6 and the
  // highlight is at 5 in the slice. With no visible line the slice is empty.
  const std::size_t count = std::min(visible, entries.size() - first);
  print_delegate_list(std::span(entries).subspan(first, count), selected - first);
  for (std::size_t printed = count; printed < visible; ++printed) std::cout << "\r\n";
  std::cout << "  \x1b[2m↑↓ navigate  Enter select  Esc cancel\x1b[0m\r\n" << std::flush;
  (void)tui::control::enable_raw_mode(STDIN_FILENO);
}

// The chosen entry's value, or none on Esc.
Result<std::optional<std::string>> pick_in_altscreen(
    KeySource& keys, const SettingOption& row,
    const std::vector<settings::delegates::DelegateEntry>& entries) {
  std::size_t selected = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The cursor starts on the first entry that equals the current value, or on the top entry if
    // none does.
    if (entries[i].value == row.value) {
      selected = i;
      break;
    }
  }
  for (;;) {
    std::size_t height = 24;
    // The size is read again for each frame, so the window follows a resized terminal at the next
    // event.
    if (auto size = tui::control::size(STDOUT_FILENO)) height = size->rows;
    render_picker(row, entries, selected, height);
    auto ev = keys.next();
    if (!ev) return fail(std::move(ev.error()));
    const tui::KeyEvent* k = pressed(*ev);
    if (!k) continue;
    if (k->code.kind == tui::KeyCode::Kind::Up && selected > 0) --selected;
    if (k->code.kind == tui::KeyCode::Kind::Down && selected + 1 < entries.size()) ++selected;
    // Needs at least one entry; run ensures that by using text_input when the list is empty.
    if (k->code.kind == tui::KeyCode::Kind::Enter) return entries[selected].value;
    if (k->code.kind == tui::KeyCode::Kind::Esc) return std::optional<std::string>();
  }
}

}  // namespace

// Works on its own copy of the rows, so an edit changes the displayed value without touching
// loaded. Every exit, errors included, goes through the code after the loop and so asks for raw
// mode and a hidden cursor; keep using break rather than return inside it. An empty list succeeds
// without drawing.
Result<void> run(const config::LoadedConfig& loaded, std::vector<SettingOption> rows,
                 KeyReceiver* receiver) {
  KeySource keys(receiver);
  std::size_t selected = 0;
  std::string_view status = kBrowse;
  Result<void> outcome;
  while (!rows.empty()) {
    render(loaded, rows, selected, status);
    auto ev = keys.next();
    if (!ev) {
      outcome = fail(std::move(ev.error()));
      break;
    }
    const tui::KeyEvent* k = pressed(*ev);
    if (!k) continue;
    if (k->code.kind == tui::KeyCode::Kind::Esc || is_ctrl_c(*k)) break;
    if (k->code.kind == tui::KeyCode::Kind::Up) {
      if (selected > 0) --selected;
    } else if (k->code.kind == tui::KeyCode::Kind::Down) {
      if (selected + 1 < rows.size()) ++selected;
    } else if (k->code.kind == tui::KeyCode::Kind::Enter) {
      // Choices are looked up at each Enter; a key that has none gets the free text prompt.
      const auto entries = settings::delegates::load_delegates(rows[selected].key);
      auto typed = entries.empty() ? text_input(keys, rows[selected])
                                   : pick_in_altscreen(keys, rows[selected], entries);
      if (!typed) {
        outcome = fail(std::move(typed.error()));
        break;
      }
      // A cancelled edit and an empty text both leave the row and the status as they were.
      if (!*typed || (*typed)->empty()) continue;
      auto saved =
          settings::save::save_setting(loaded, rows[selected].key, **typed, rows[selected].local);
      if (!saved) {
        outcome = fail(std::move(saved.error()));
        break;
      }
      rows[selected].value = **typed;
      // A save that reports false is not an error: the list stays open and only the status
      // differs. The text remains until another edit replaces it.
      status = *saved ? kSaved : kNotSaved;
    }
  }
  (void)tui::control::enable_raw_mode(STDIN_FILENO);
  (void)tui::control::hide_cursor(STDOUT_FILENO);
  std::cout << std::flush;
  return outcome;
}

}  // namespace vesk::repl::commands::settings_picker
