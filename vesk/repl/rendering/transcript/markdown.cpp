// The terminal markdown subset, line by line.
#include "vesk/repl/rendering/transcript/markdown.h"

#include "vesk/repl/state/history.h"
#include "vesk/repl/state/text_util.h"

namespace vesk::repl::markdown {
namespace {

using tui::Color;
using tui::Modifier;
using tui::Style;

// Turns each source line into exactly one styled line, so output rows match input rows by index.
// Lines pass through one_line, which flips the fence flag or paints code verbatim, and hands the
// rest to block_line for headings and bullets, which in turn uses spans for inline marks. The
// fence flag is the only state carried between lines, so they must be rendered in order with the
// same flag.
const Style kFence = Style{}.set_fg(Color::DarkGray).add_modifier(Modifier::Dim);
const Style kCode = tui::fg(Color::Green);
const Style kHeading = Style{}.set_fg(Color::Cyan).add_modifier(Modifier::Bold);
const Style kBold = Style{}.add_modifier(Modifier::Bold);

tui::Line one_line(std::string_view line, bool& in_code) {
  const std::string_view t = text::trim_ws_start(line);
  // Tested before in_code, because the marker that opens a block must also be able to close it.
  if (t.starts_with("```")) {
    in_code = !in_code;
    return tui::Line(tui::Span(std::string(line), kFence));
  }
  if (in_code) return tui::Line(tui::Span(std::string(line), kCode));
  return block_line(line);
}

}  // namespace

std::vector<tui::Span> spans(std::string_view text) {
  std::vector<tui::Span> out;
  std::size_t piece = 0;
  std::size_t pos = 0;
  while (true) {
    const auto tick = text.find('`', pos);
    const std::string_view part =
        text.substr(pos, tick == std::string_view::npos ? tick : tick - pos);
    if (piece % 2 == 1) {
      out.emplace_back(std::string(part), kCode);
    } else {
      // The bold count restarts in each piece outside backticks, so bold never carries across
      // inline code.
      std::size_t k = 0, p = 0;
      while (true) {
        const auto star = part.find("**", p);
        const std::string_view bit =
            part.substr(p, star == std::string_view::npos ? star : star - p);
        if (!bit.empty()) out.emplace_back(std::string(bit), k % 2 == 1 ? kBold : Style{});
        if (star == std::string_view::npos) break;
        p = star + 2;
        ++k;
      }
    }
    if (tick == std::string_view::npos) break;
    pos = tick + 1;
    ++piece;
  }
  // Text such as "**" holds only marks and yields no spans; one empty span stands in for it.
  if (out.empty()) out.emplace_back("");
  return out;
}

tui::Line block_line(std::string_view line) {
  const std::string_view t = text::trim_ws_start(line);
  // Each mark includes its space, so "#tag" and "#### Four" match none and stay plain text.
  for (std::string_view mark : {"### ", "## ", "# "}) {
    if (t.size() >= mark.size() && t.starts_with(mark))
      return tui::Line(tui::Span(std::string(t.substr(mark.size())), kHeading));
  }
  if (t.size() >= 2 && (t.starts_with("- ") || t.starts_with("* "))) {
    std::vector<tui::Span> s{tui::Span("• ", tui::fg(Color::Cyan))};
    for (auto& sp : spans(t.substr(2))) s.push_back(std::move(sp));
    return tui::Line(std::move(s));
  }
  return tui::Line(spans(line));
}

std::vector<tui::Line> render_lines(std::span<const std::string> lines, bool& in_code) {
  std::vector<tui::Line> out;
  out.reserve(lines.size());
  for (const auto& l : lines) out.push_back(one_line(l, in_code));
  return out;
}

std::vector<tui::Line> render_lines(std::span<const tui::Line> lines, bool& in_code) {
  std::vector<tui::Line> out;
  out.reserve(lines.size());
  for (const auto& l : lines) {
    // A single span is read directly; otherwise the line's text is used. Incoming styles are
    // dropped either way.
    if (l.spans.size() == 1)
      out.push_back(one_line(l.spans[0].content, in_code));
    else
      out.push_back(one_line(l.text(), in_code));
  }
  return out;
}

std::vector<tui::Line> render(std::string_view text) {
  bool in_code = false;
  const auto lines = split_lines(text);
  return render_lines(std::span<const std::string>(lines), in_code);
}

}  // namespace vesk::repl::markdown
