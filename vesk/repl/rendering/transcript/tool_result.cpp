// Tool results in the transcript: the header in words, the collapse hint, the zone's status line
// and the body.
#include "vesk/repl/rendering/transcript/tool_result.h"

#include <fmt/format.h>

#include <algorithm>

#include "vesk/repl/rendering/theme.h"
#include "vesk/repl/rendering/transcript/diff_render.h"
#include "vesk/repl/state/diff_zone.h"
#include "vesk/streaming_ui/streaming.h"

namespace vesk::repl::tool_result {
namespace {

using tui::Color;
using tui::Modifier;
using tui::Style;

}  // namespace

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
  if (detail.find('(') != std::string_view::npos && detail.ends_with(')'))
    return std::string(detail);
  std::string s;
  if (name == "list") {
    const auto k =
        std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return !l.empty(); });
    s = k == 0 ? "Listed (empty)" : k == 1 ? "Listed 1 entry" : fmt::format("Listed {} entries", k);
  } else if (name == "glob") {
    const std::string m = streaming_ui::make_result_summary("glob", lines);
    s = m.ends_with("files") ? "Listed " + m : m;
  } else if (name == "bash") {
    const std::string m = streaming_ui::make_result_summary("bash", lines);
    s = !m.empty() && m.front() == ' ' ? "Ran" + m : m;
  } else {
    s = streaming_ui::make_result_summary(name, lines);
  }
  if (!s.empty() && s != detail) return s;
  if (s.empty() && detail.empty()) return std::string(name);
  return fmt::format("{}({})", verb_for(name), detail);
}

std::pair<std::string, std::vector<std::string>> split_body(std::string_view name,
                                                            std::string_view detail,
                                                            std::string_view output) {
  std::vector<std::string> lines = streaming_ui::output_lines(output);
  std::string header = label(name, detail, lines);
  if (!lines.empty() && (lines.front().starts_with(header) || header == detail))
    lines.erase(lines.begin());
  return {std::move(header), std::move(lines)};
}

std::vector<tui::Line> render_body(std::span<const std::string> body) {
  if (std::any_of(body.begin(), body.end(), [](const std::string& l) { return is_diff_like(l); }))
    return diff::render(body);
  std::vector<tui::Line> out;
  out.reserve(body.size());
  const Style dim = tui::fg(rendering::theme::to_toolkit::color("dim"));
  for (std::size_t i = 0; i < body.size(); ++i)
    out.emplace_back(tui::Span((i == 0 ? "⎿ " : "  ") + body[i], dim));
  return out;
}

std::vector<tui::Line> render(const ToolResult& cell) {
  auto [header, body] = split_body(cell.name, cell.detail, cell.output);
  std::vector<tui::Line> out;
  std::vector<tui::Span> first;
  first.emplace_back((cell.is_error ? "✗ " : "⏺ ") + header,
                     tui::fg(cell.is_error ? Color::Red : Color::Cyan));
  if (cell.collapsed && !body.empty())
    first.emplace_back(fmt::format("  [+{} lines — ctrl+o to expand]", body.size()),
                       Style{}.set_fg(Color::DarkGray).add_modifier(Modifier::Dim));
  out.emplace_back(std::move(first));
  if (cell.diff) {
    std::string status = cell.diff->status_line();
    if (!status.empty())
      out.emplace_back(tui::Span(std::move(status),
                                 Style{}.set_fg(Color::DarkGray).add_modifier(Modifier::Dim)));
  }
  if (!cell.collapsed)
    for (auto& l : render_body(body)) out.push_back(std::move(l));
  return out;
}

}  // namespace vesk::repl::tool_result
