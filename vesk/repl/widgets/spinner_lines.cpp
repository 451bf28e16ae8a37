// Think line and sub-agent line: each shortens itself in steps as the row narrows.
#include "vesk/repl/widgets/spinner_lines.h"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "vesk/repl/rendering/theme.h"
#include "vesk/tui/measure.h"
#include "vesk/tui/text.h"

namespace vesk::repl::widgets {

namespace {

// Draws two animated one-row status lines, picking the longest form that fits the area. Both
// render methods choose a frame from tick, turn the start time into text through whole_seconds and
// elapsed_text, then try the full form, the form without details and a cut form in that order. The
// think line measures in bytes and the agent line in display columns, so the two shorten at
// different points. No state changes here: the animation moves only when the caller changes tick.
constexpr std::string_view kThinkFrames[8] = {"✻", "✽", "✹", "✸", "✷", "✶", "✹", "✽"};
constexpr std::string_view kAgentFrames[8] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧"};
constexpr std::string_view kLabel = "Working…";

tui::Style role(std::string_view r) { return tui::fg(rendering::theme::to_toolkit::color(r)); }
tui::Style role_bold(std::string_view r) { return role(r).add_modifier(tui::Modifier::Bold); }

void draw_first_row(const tui::Line& line, tui::Rect area, tui::Buffer& buf) {
  // set_line gets the area's width as its limit, so a line longer than the row is cut there.
  if (area.empty()) return;
  buf.set_line(area.x, area.y, line, area.width);
}

// Columns of one character for the sub-agent cut: controls count nothing there.
int cut_width(char32_t c) {
  if (c < 32 || (c >= 127 && c <= 159)) return 0;
  return tui::char_width(c);
}

}  // namespace

std::string elapsed_text(std::uint64_t s) {
  if (s < 60) return fmt::format("{}s", s);
  // Minutes are the largest unit: 75 gives 1m 15s, and 3600 gives 60m.
  const std::uint64_t m = s / 60, r = s % 60;
  return r != 0 ? fmt::format("{}m {}s", m, r) : fmt::format("{}m", m);
}

std::uint64_t whole_seconds(Instant start, Instant now) {
  // A negative count cast to unsigned would become a huge number of seconds, so a start in the
  // future reads as 0.
  if (now <= start) return 0;
  return std::uint64_t(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
}

void ThinkLineWidget::render(tui::Rect area, tui::Buffer& buf) const {
  if (area.empty()) return;
  const std::string_view spin = kThinkFrames[tick % 8];
  const std::uint64_t secs =
      whole_seconds(started_at, now.value_or(std::chrono::steady_clock::now()));
  std::vector<std::string> parts;
  if (secs >= 1) parts.push_back(elapsed_text(secs));
  if (thought_tokens > 0) parts.push_back(fmt::format("thought {} tokens", thought_tokens));
  // Within the first second and with no tokens both parts are missing; this text keeps the
  // parentheses from being empty.
  if (parts.empty()) parts.push_back("still thinking");
  const std::string detail = fmt::format("{}", fmt::join(parts, " · "));
  const std::string head = fmt::format(" {} {}", spin, kLabel);
  const std::string full = fmt::format("{} ({})", head, detail);
  // Byte lengths on purpose: each frame and the ellipsis count three here.
  const std::size_t w = area.width;
  tui::Line line;
  if (full.size() <= w) {
    line = tui::Line(std::vector<tui::Span>{{fmt::format(" {} ", spin), role_bold("verb")},
                                            {std::string(kLabel), role("verb")},
                                            {fmt::format(" ({})", detail), role("dim")}});
  } else if (head.size() <= w) {
    line = tui::Line(std::vector<tui::Span>{{fmt::format(" {} ", spin), role_bold("verb")},
                                            {std::string(kLabel), role("verb")}});
  } else {
    const std::size_t used = spin.size() + 2;
    // used is the frame's 3 bytes and its two spaces. Width 9 leaves n = 4, which shows three
    // letters and the ellipsis; width 8 leaves 3, and the spinner stands alone.
    const std::size_t n = w > used ? w - used : 0;
    std::string label;
    if (n >= 10) {
      label = kLabel;
    } else if (n >= 4) {
      label = std::string(kLabel.substr(0, tui::byte_offset_of_char(kLabel, n - 1))) + "…";
    }
    line = tui::Line(std::vector<tui::Span>{{fmt::format(" {} ", spin), role_bold("verb")},
                                            {label, role("verb")}});
  }
  draw_first_row(line, area, buf);
}

void AgentStatusLineWidget::render(tui::Rect area, tui::Buffer& buf) const {
  if (area.empty()) return;
  const std::string_view spin = kAgentFrames[tick % 8];
  const std::string e =
      elapsed_text(whole_seconds(started_at, now.value_or(std::chrono::steady_clock::now())));
  const std::string h = fmt::format(" {} {}: {}", spin, name, activity);
  const std::string f = fmt::format("{} ({})", h, e);
  const std::size_t w = area.width;
  tui::Line line;
  // Columns, not bytes, decide here, so a name or activity in wide characters is measured as it
  // appears on screen.
  if (tui::display_width(f) <= w) {
    line = tui::Line(std::vector<tui::Span>{{fmt::format(" {} ", spin), role_bold("verb")},
                                            {fmt::format("{}: ", name), role("verb")},
                                            {activity, tui::Style{}},
                                            {fmt::format(" ({})", e), role("dim")}});
  } else if (tui::display_width(h) <= w) {
    line = tui::Line(std::vector<tui::Span>{{fmt::format(" {} ", spin), role_bold("verb")},
                                            {fmt::format("{}: {}", name, activity), role("verb")}});
  } else {
    const std::size_t used = tui::display_width(spin) + 3;
    // With a one-column frame used is 4. Width 10 gives r = 6, so 5 columns of h and the ellipsis
    // are drawn; width 7 gives 3, and the row stays empty.
    const std::size_t r = w > used ? w - used : 0;
    if (r >= 4) {
      std::size_t cols = 0, i = 0, end = 0;
      while (i < h.size()) {
        std::size_t at = i;
        const int cw = cut_width(tui::next_char(h, i));
        // One column is held back for the ellipsis. A character that would cross the limit is left
        // out whole, and end stays at the last byte boundary that fitted, so no character is
        // split.
        if (cols + std::size_t(cw) > r - 1) {
          i = at;
          break;
        }
        cols += std::size_t(cw);
        end = i;
      }
      // The cut runs over the whole head, spinner included, so one span has to carry it and the
      // spinner is not bold in this form.
      line = tui::Line(tui::Span(h.substr(0, end) + "…", role("verb")));
    }
  }
  draw_first_row(line, area, buf);
}

}  // namespace vesk::repl::widgets
