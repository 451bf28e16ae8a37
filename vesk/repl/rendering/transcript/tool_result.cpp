// Tool results in the transcript: the header in words, the collapse hint, the zone's status line
// and the body.
#include "vesk/repl/rendering/transcript/tool_result.h"

#include <fmt/format.h>

#include <algorithm>

#include "vesk/repl/rendering/theme.h"
#include "vesk/repl/rendering/transcript/diff_render.h"
#include "vesk/repl/state/diff_zone.h"
#include "vesk/streaming_ui/streaming.h"
#include "vesk/tui/measure.h"

namespace vesk::repl::tool_result {
namespace {

using tui::Color;
using tui::Modifier;
using tui::Style;

}  // namespace

// Builds the rows for one tool result. A cell with a command is drawn by render_command, which
// shows the command itself as the header; other cells go through split_body, which takes the
// header from label and drops a first output line that would repeat it. An open cell then gets its
// text from render_body, while a collapsed one shows a hint with the hidden line count.
std::string verb_for(std::string_view name) {
  if (name == "write") return "Wrote";
  if (name == "read") return "Read";
  if (name == "edit") return "Edited";
  if (name == "list") return "List";
  if (name == "glob") return "Glob";
  if (name == "grep") return "Search";
  if (name == "bash") return "Run";
  return std::string(name);
}

std::string label(std::string_view name, std::string_view detail,
                  const std::vector<std::string>& lines) {
  // A detail that already ends in a parenthesised part, such as "Edited f.c (1 replacement)",
  // becomes the header unchanged and no summary is made.
  if (detail.find('(') != std::string_view::npos && detail.ends_with(')'))
    return std::string(detail);
  std::string s;
  if (name == "list") {
    const auto k =
        std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return !l.empty(); });
    // Blank lines are not entries: x, y, a blank and z count as 3, though the body still keeps its
    // own lines.
    s = k == 0 ? "Listed (empty)" : k == 1 ? "Listed 1 entry" : fmt::format("Listed {} entries", k);
  } else if (name == "glob") {
    const std::string m = streaming_ui::make_result_summary("glob", lines);
    s = m.ends_with("files") ? "Listed " + m : m;
  } else if (name == "bash") {
    const std::string m = streaming_ui::make_result_summary("bash", lines);
    // A summary with a leading space brings its own separator, so it is joined directly to "Ran".
    s = !m.empty() && m.front() == ' ' ? "Ran" + m : m;
  } else {
    s = streaming_ui::make_result_summary(name, lines);
  }
  // A summary equal to the detail says nothing new, so the call form is used instead. When both
  // are empty the bare name avoids an empty pair of parentheses.
  if (!s.empty() && s != detail) return s;
  if (s.empty() && detail.empty()) return std::string(name);
  return fmt::format("{}({})", verb_for(name), detail);
}

std::pair<std::string, std::vector<std::string>> split_body(std::string_view name,
                                                            std::string_view detail,
                                                            std::string_view output) {
  std::vector<std::string> lines = streaming_ui::output_lines(output);
  std::string header = label(name, detail, lines);
  // label has to see the lines before this erase, or its counts would come out one short. The
  // prefix test also covers a shortened header: a first line longer than its summary is still
  // removed.
  if (!lines.empty() && (lines.front().starts_with(header) || header == detail))
    lines.erase(lines.begin());
  return {std::move(header), std::move(lines)};
}

std::vector<tui::Line> render_body(std::span<const std::string> body, bool as_diff) {
  // Both conditions are needed: a tool that produced a diff may still print plain text, and plain
  // output may happen to look like a diff.
  if (as_diff &&
      std::any_of(body.begin(), body.end(), [](const std::string& l) { return is_diff_like(l); }))
    return diff::render(body);
  std::vector<tui::Line> out;
  out.reserve(body.size());
  const Style dim = tui::fg(rendering::theme::to_toolkit::color("dim"));
  for (std::size_t i = 0; i < body.size(); ++i)
    out.emplace_back(tui::Span((i == 0 ? "⎿ " : "  ") + body[i], dim));
  return out;
}

namespace {

Style hint_style() { return Style{}.set_fg(Color::DarkGray).add_modifier(Modifier::Dim); }

// `text` cut to at most `columns` display columns, whole characters only.
std::string cut_columns(std::string_view text, std::size_t columns) {
  std::size_t used = 0, i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of a UTF-8 character, so é (first byte 0xC3) takes 2 bytes. A
    // stray continuation byte counts as 1, and the clamp below stops a character broken off at the
    // end from reaching past the text.
    std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    n = std::min(n, text.size() - i);
    const std::size_t w = tui::display_width(text.substr(i, n));
    // Stops before the limit is passed, so a two-column character is left out when one column
    // remains.
    if (used + w > columns) break;
    used += w;
    i += n;
  }
  return std::string(text.substr(0, i));
}

// A shell call: "Bash(command)", then its output under "⎿ ". Collapsed, the command takes one
// row (cut with "…" to fit) and only the output's first line shows.
std::vector<tui::Line> render_command(const ToolResult& cell, std::uint16_t width) {
  const Style head = tui::fg(cell.is_error ? Color::Red : Color::Cyan);
  const std::string glyph = cell.is_error ? "✗ " : "⏺ ";
  const std::vector<std::string> command = streaming_ui::output_lines(cell.command);
  const std::vector<std::string> output = streaming_ui::output_lines(cell.output);
  std::vector<tui::Line> out;
  bool cut = false;
  if (cell.collapsed) {
    std::string first = command.empty() ? std::string() : command.front();
    cut = command.size() > 1;
    const std::size_t room = width == 0 ? SIZE_MAX : width;
    const std::string whole = glyph + "Bash(" + first + ")";
    // A command of several lines gets the "…" even if its first line fits, since the mark also
    // stands for the rows left out.
    if (cut || tui::display_width(whole) > room) {
      const std::size_t fixed = tui::display_width(glyph + "Bash(…)");
      // At width 20 the fixed parts take 9 columns and leave 11 for the command. The comparison
      // keeps the unsigned subtraction from wrapping when the row is narrower than the fixed
      // parts.
      first = cut_columns(first, room > fixed ? room - fixed : 0);
      cut = true;
      out.emplace_back(tui::Span(glyph + "Bash(" + first + "…)", head));
    } else {
      out.emplace_back(tui::Span(whole, head));
    }
  } else {
    for (std::size_t i = 0; i < command.size(); ++i) {
      std::string row = (i == 0 ? glyph + "Bash(" : "  ") + command[i];
      if (i + 1 == command.size()) row += ")";
      out.emplace_back(tui::Span(std::move(row), head));
    }
  }
  const Style dim = tui::fg(rendering::theme::to_toolkit::color("dim"));
  if (output.empty()) {
    out.emplace_back(tui::Span("⎿ (no output)", dim));
    if (cut) out.back().spans.emplace_back("  [ctrl+o to expand]", hint_style());
    return out;
  }
  if (!cell.collapsed) {
    // as_diff is left false, so shell output with "-" and "+" lines is never drawn as a diff.
    for (auto& l : render_body(output)) out.push_back(std::move(l));
    return out;
  }
  out.emplace_back(tui::Span("⎿ " + output.front(), dim));
  if (output.size() > 1) {
    // The first line is already on screen, so three output lines give "+2". The hint without a
    // count, below, is for a cell where only the command was cut.
    out.back().spans.emplace_back(
        fmt::format("  [+{} lines — ctrl+o to expand]", output.size() - 1), hint_style());
  } else if (cut) {
    out.back().spans.emplace_back("  [ctrl+o to expand]", hint_style());
  }
  return out;
}

}  // namespace

std::vector<tui::Line> render(const ToolResult& cell, std::uint16_t width) {
  if (!cell.command.empty()) return render_command(cell, width);
  auto [header, body] = split_body(cell.name, cell.detail, cell.output);
  std::vector<tui::Line> out;
  std::vector<tui::Span> first;
  first.emplace_back((cell.is_error ? "✗ " : "⏺ ") + header,
                     tui::fg(cell.is_error ? Color::Red : Color::Cyan));
  if (cell.collapsed && !body.empty())
    first.emplace_back(fmt::format("  [+{} lines — ctrl+o to expand]", body.size()), hint_style());
  out.emplace_back(std::move(first));
  // The status row is added before the collapsed test, so it stays visible when the body is
  // hidden.
  if (cell.diff) {
    std::string status = cell.diff->status_line();
    if (!status.empty()) out.emplace_back(tui::Span(std::move(status), hint_style()));
  }
  if (!cell.collapsed)
    for (auto& l : render_body(body, cell.diff.has_value())) out.push_back(std::move(l));
  return out;
}

}  // namespace vesk::repl::tool_result
