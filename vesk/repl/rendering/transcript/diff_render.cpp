// Unified diffs as numbered lines in fixed 24-bit colours, under a change summary.
#include "vesk/repl/rendering/transcript/diff_render.h"

#include <fmt/format.h>

#include <algorithm>

#include "vesk/repl/state/diff_zone.h"

namespace vesk::repl::diff {
namespace {

using tui::Color;
using tui::Modifier;
using tui::Style;

// Renders a diff in two passes over the same lines. measure counts the changes and finds the
// largest line number, whose digit count fixes the width of the number column; render_body then
// numbers and colours the lines. Both passes start the old and new counters at 1, reset them at
// each hunk header that parses and must advance them alike, or numbers could outgrow the column.
constexpr Color kRemovedGutter = Color::rgb(0xFF, 0xCE, 0xCB);
constexpr Color kRemovedLine = Color::rgb(0xFF, 0xEB, 0xE9);
constexpr Color kAddedGutter = Color::rgb(0xAC, 0xEE, 0xBB);
constexpr Color kAddedLine = Color::rgb(0xDA, 0xFB, 0xE1);
constexpr Color kNumber = Color::rgb(0x1F, 0x23, 0x28);

// Starts at 1 so that 0 also takes one digit; 1000 gives 4.
std::size_t digits(std::uint64_t n) {
  std::size_t d = 1;
  while (n >= 10) n /= 10, ++d;
  return d;
}

// The width is a minimum: 998 at width 4 gives " 998 ", and a longer number is not cut but shifts
// its line.
std::string number(std::uint64_t n, std::size_t width) { return fmt::format("{:>{}} ", n, width); }

// The counter is the caller's old or new one; it is printed first and then advanced. The line must
// not be empty, as substr(1) drops its sign and would throw.
tui::Line changed(const std::string& line, std::uint64_t& counter, std::size_t width,
                  std::string_view sign, Color sign_color, Color gutter, Color line_color) {
  std::vector<tui::Span> s;
  s.emplace_back(number(counter, width), Style{}.set_fg(kNumber).set_bg(gutter));
  s.emplace_back(std::string(sign), Style{}.set_fg(sign_color).set_bg(line_color));
  s.emplace_back(line.substr(1), Style{}.set_bg(line_color));
  ++counter;
  return tui::Line(std::move(s));
}

}  // namespace

Measure measure(std::span<const std::string> lines) {
  Measure m;
  std::uint64_t old_no = 1, new_no = 1;
  for (const auto& l : lines) {
    switch (classify_diff_line(l)) {
      case DiffLineKind::HunkHeader:
        // A header that does not parse leaves the counters running on.
        if (const auto h = hunk_header::parse(l)) old_no = h->first, new_no = h->second;
        break;
      case DiffLineKind::FileHeader:
      case DiffLineKind::Marker:
        break;
      case DiffLineKind::Removed:
        ++m.removed;
        // Taken before the increment, since old_no is the number this line will show. After "@@
        // -10,2 +10 @@", two removals show 10 and 11, so the width is 2.
        m.largest = std::max(m.largest, old_no);
        ++old_no;
        break;
      case DiffLineKind::Added:
        ++m.added;
        m.largest = std::max(m.largest, new_no);
        ++new_no;
        break;
      case DiffLineKind::Context:
        // Context lines show the new file's number, so old_no does not matter here.
        m.largest = std::max(m.largest, new_no);
        ++old_no, ++new_no;
        break;
    }
  }
  return m;
}

tui::Line summary(std::size_t added, std::size_t removed) {
  auto s = [](std::size_t n) { return n == 1 ? "" : "s"; };
  std::string text;
  if (added > 0 && removed > 0)
    text = fmt::format("Added {} line{}, removed {} line{}", added, s(added), removed, s(removed));
  else if (added > 0)
    text = fmt::format("Added {} line{}", added, s(added));
  else if (removed > 0)
    text = fmt::format("Removed {} line{}", removed, s(removed));
  else
    text = "No changes";
  return tui::Line(
      tui::Span("  └ " + text, Style{}.set_fg(Color::DarkGray).add_modifier(Modifier::Dim)));
}

tui::Line render_line(const std::string& line, std::uint64_t& old_no, std::uint64_t& new_no,
                      std::size_t width) {
  switch (classify_diff_line(line)) {
    case DiffLineKind::Removed:
      return changed(line, old_no, width, "-", Color::Red, kRemovedGutter, kRemovedLine);
    case DiffLineKind::Added:
      return changed(line, new_no, width, "+", Color::Green, kAddedGutter, kAddedLine);
    // Every other kind is drawn as context, headers and markers too; render_body filters those out
    // before calling.
    default:
      break;
  }
  std::vector<tui::Span> s;
  s.emplace_back(number(new_no, width), Style{}.add_modifier(Modifier::Dim));
  s.emplace_back(" ");
  // Only the one blank that marks context is removed; an empty line or one without the blank stays
  // whole.
  s.emplace_back(!line.empty() && line[0] == ' ' ? line.substr(1) : line);
  // A context line exists in both files, so both counters move although only the new number is
  // shown.
  ++old_no, ++new_no;
  return tui::Line(std::move(s));
}

std::vector<tui::Line> render_body(std::span<const std::string> lines, std::size_t width) {
  std::vector<tui::Line> out;
  std::uint64_t old_no = 1, new_no = 1;
  for (const auto& l : lines) {
    switch (classify_diff_line(l)) {
      case DiffLineKind::HunkHeader:
        if (const auto h = hunk_header::parse(l)) old_no = h->first, new_no = h->second;
        break;
      case DiffLineKind::FileHeader:
      case DiffLineKind::Marker:
        break;
      default:
        // git's per-file lines such as "diff --git" can land here and take numbers; the next hunk
        // header that parses sets the counters right again.
        out.push_back(render_line(l, old_no, new_no, width));
    }
  }
  return out;
}

std::vector<tui::Line> render(std::span<const std::string> lines) {
  const Measure m = measure(lines);
  // The summary is there even for an empty diff, which gives the single line "No changes".
  std::vector<tui::Line> out{summary(m.added, m.removed)};
  for (auto& l : render_body(lines, digits(m.largest))) out.push_back(std::move(l));
  return out;
}

}  // namespace vesk::repl::diff
