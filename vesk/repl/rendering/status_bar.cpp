// The line-mode status text and its cut.
#include "vesk/repl/rendering/status_bar.h"

#include "vesk/repl/rendering/theme.h"
#include "vesk/tui/measure.h"
#include "vesk/util/dev.h"

namespace vesk::repl::rendering::status_bar {

namespace display_width {
std::size_t display_width(std::string_view s) {
  std::size_t n = 0, i = 0;
  while (i < s.size()) {
    if (s[i] == '\x1b') {
      std::size_t m = s.find('m', i);
      // An escape sequence without a closing "m" ends the count, and nothing after it is included.
      if (m == s.npos) break;
      i = m + 1;
      continue;
    }
    (void)tui::next_char(s, i);
    ++n;
  }
  return n;
}
}  // namespace display_width

namespace status_bar_text {

namespace {
// Ends by resetting the colour and switching to dim, so a suffix appended directly is dimmed. The
// escapes add nothing to display_width.
std::string left_part(std::string_view colour, std::string_view mode) {
  std::string s(colour);
  s += "  ⏵⏵ ";
  s += mode;
  s += " permissions on";
  s += kReset;
  s += kDim;
  return s;
}
}  // namespace

namespace truncated {
std::string truncated(std::string_view colour, std::string_view mode, std::string_view suffix,
                      std::size_t max) {
  std::string left = left_part(colour, mode);
  const std::size_t b = display_width::display_width(left);
  if (b < max) {
    // Keeps 4 columns back, three of them for the dots. With mode "ask" the left part is 23 wide,
    // so max 59 leaves room for 32 suffix characters. A room under 11 drops the suffix altogether.
    const std::size_t room = max < b + 4 ? 0 : max - b - 4;
    if (room < 11) return left + "..." + std::string(kReset);
    // Room counts characters, so a cut never falls inside one.
    return left + std::string(suffix.substr(0, tui::byte_offset_of_char(suffix, room))) + "..." +
           std::string(kReset);
  }
  // Reached when the left part alone fills the limit: "permissions on" gives way and the mode name
  // stays.
  std::string s(colour);
  s += "  ⏵⏵ ";
  s += mode;
  s += "...";
  s += kReset;
  return s;
}
}  // namespace truncated

std::string status_bar_text(std::string_view mode, std::uint16_t width, bool steering) {
  const std::string colour = theme::to_ansi::fg(util::is_dev() ? "verb" : "error");
  const std::string_view suffix = steering ? kSteeringSuffix : kIdleSuffix;
  std::string full = left_part(colour, mode) + std::string(suffix) + std::string(kReset);
  // One column stays free at the right edge. Width 0 is handled apart because the unsigned
  // subtraction would wrap to a huge limit.
  const std::size_t max = width == 0 ? 0 : std::size_t(width) - 1;
  if (display_width::display_width(full) <= max) return full;
  return truncated::truncated(colour, mode, suffix, max);
}

}  // namespace status_bar_text

}  // namespace vesk::repl::rendering::status_bar
