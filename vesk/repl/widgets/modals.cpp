// Permission dialog and rewind modal.
#include "vesk/repl/widgets/modals.h"

#include <fmt/format.h>

#include <algorithm>

#include "vesk/tui/block.h"
#include "vesk/tui/clear.h"
#include "vesk/tui/layout.h"
#include "vesk/tui/list.h"
#include "vesk/tui/measure.h"
#include "vesk/tui/paragraph.h"

namespace vesk::repl::widgets {

namespace {
// Lays out and draws two centred boxes, each clearing the cells beneath it before drawing its
// border and content. For the permission dialog, geometry wraps the question and sizes the box,
// and both max_scroll and render go through it, so the scroll limit agrees with what is drawn. The
// rewind list keeps the selected entry in view through first_shown. Sizes are unsigned, so this
// subtraction stops at 0 where a plain one would wrap to a huge value in a tiny frame.
std::uint16_t sat_sub(std::uint16_t a, std::uint16_t b) { return a > b ? a - b : 0; }
}  // namespace

tui::Rect centred_box(tui::Rect area, std::uint16_t width, std::uint16_t height) {
  // Clipping comes first so that the differences below cannot be negative. An odd remainder goes
  // to the right or bottom: a box of 52 in 81 columns has 14 to its left and 15 to its right.
  const std::uint16_t w = std::min(width, area.width), h = std::min(height, area.height);
  return tui::Rect{std::uint16_t(area.x + (area.width - w) / 2),
                   std::uint16_t(area.y + (area.height - h) / 2), w, h};
}

std::vector<std::string> PermissionDialogWidget::question_rows(const std::string& summary,
                                                               std::uint16_t width) {
  // Cut by columns, never by words: every character of the call stays on screen, in order.
  const std::size_t w = std::max<std::uint16_t>(width, 1);
  const std::string text = fmt::format("Allow {}?", summary);
  std::vector<std::string> rows;
  std::size_t line_start = 0;
  while (true) {
    // Each newline starts a new row, and an empty line gives an empty row. A summary ending in a
    // newline leaves the closing question mark on a row of its own.
    const std::size_t nl = text.find('\n', line_start);
    const std::string_view line = std::string_view(text).substr(
        line_start, nl == std::string::npos ? std::string::npos : nl - line_start);
    std::string row;
    std::size_t cols = 0;
    for (std::size_t i = 0; i < line.size();) {
      const std::size_t at = i;
      const char32_t cp = tui::next_char(line, i);
      // A negative width would turn into a huge unsigned number and force a break, so it counts as
      // 0 and the character joins the current row.
      const std::size_t cw = static_cast<std::size_t>(std::max(tui::char_width(cp), 0));
      // The test on `cols` lets a character wider than `w` stand alone on a row instead of pushing
      // an empty row before it.
      if (cols + cw > w && cols > 0) {
        rows.push_back(std::move(row));
        row.clear();
        cols = 0;
      }
      // next_char has moved `i` past the character, so this copies its bytes unchanged.
      row.append(line.substr(at, i - at));
      cols += cw;
    }
    rows.push_back(std::move(row));
    if (nl == std::string::npos) break;
    line_start = nl + 1;
  }
  return rows;
}

std::size_t PermissionDialogWidget::max_scroll(const std::string& summary, tui::Rect area) {
  const Geometry g = geometry(summary, area);
  // The last scroll position puts the final question row at the bottom: 30 rows with room for 19
  // give 11.
  return g.rows.size() > g.shown ? g.rows.size() - g.shown : 0;
}

PermissionDialogWidget::Geometry PermissionDialogWidget::geometry(const std::string& summary,
                                                                  tui::Rect area) {
  Geometry g;
  // Leaves two columns free on each side of the frame. An 80-column frame gives the full 52, of
  // which 50 remain for the question once the borders are taken off.
  const std::uint16_t w = std::min<std::uint16_t>(sat_sub(area.width, 4), 52);
  g.rows = question_rows(summary, sat_sub(w, 2));
  // Two question rows, a blank one, the hint and a blank one as ever; a longer question grows
  // the box up to the frame's height and scrolls inside it beyond that.
  const std::size_t want = std::max<std::size_t>(g.rows.size(), 2) + 5;
  // The minimum is taken before narrowing, so a very long question cannot overflow 16 bits.
  const std::uint16_t h = static_cast<std::uint16_t>(std::min<std::size_t>(want, area.height));
  g.box = centred_box(area, w, std::max<std::uint16_t>(h, std::min<std::uint16_t>(7, area.height)));
  // The 5 rows are the two borders and the three beside the question. A frame 24 high with 30
  // question rows gives a box of 24 that shows 19; the floor of 1 holds in very low frames.
  g.shown = std::max<std::size_t>(sat_sub(g.box.height, 5), 1);
  return g;
}

void PermissionDialogWidget::render(tui::Rect area, tui::Buffer& buf) const {
  if (area.empty()) return;
  const Geometry g = geometry(summary, area);
  const tui::Rect box = g.box;
  if (box.empty()) return;
  tui::Clear{}.render(box, buf);
  tui::Block block = tui::Block()
                         .with_borders(tui::Borders::All)
                         .with_border_type(tui::BorderType::Rounded)
                         .with_border_style(tui::fg(tui::Color::Yellow))
                         .with_title(tui::Line(" ! Permission Required "));
  block.render(box, buf);
  const tui::Rect inner = block.inner(box);
  const std::uint16_t question_h = static_cast<std::uint16_t>(
      std::min<std::size_t>(std::max<std::size_t>(g.shown, 2), inner.height));
  const auto parts = tui::split(
      inner, tui::Direction::Vertical,
      {tui::Constraint::length(question_h), tui::Constraint::length(1), tui::Constraint::min(1)});
  // `scroll` is public and may exceed the range, for instance after the frame has grown, so it is
  // clamped here at each draw.
  const std::size_t top = std::min(scroll, g.rows.size() > g.shown ? g.rows.size() - g.shown : 0);
  // Centred while each line fits on its row; a wrapped question reads from the left edge,
  // as a terminal shows a long command.
  const bool wrapped = std::any_of(g.rows.begin(), g.rows.end(), [&](const std::string& r) {
    // A row as wide as its area counts as wrapped, so a question that fills one row exactly is
    // also set from the left.
    return tui::display_width(r) >= parts[0].width;
  });
  std::vector<tui::Line> lines;
  for (std::size_t i = top; i < g.rows.size() && lines.size() < question_h; ++i) {
    lines.push_back(tui::Line(tui::Span(g.rows[i], tui::fg(tui::Color::White))));
  }
  tui::Paragraph(tui::Text(std::move(lines)))
      .with_alignment(wrapped ? tui::Alignment::Left : tui::Alignment::Center)
      .render(parts[0], buf);
  // The position line uses the row that is otherwise blank above the hint. Scrolled by 5 with 19
  // of 30 rows shown, it reads 6–24.
  if (g.rows.size() > g.shown) {
    const std::string where =
        fmt::format("↑↓ scroll · rows {}–{} of {}", top + 1, top + g.shown, g.rows.size());
    tui::Paragraph(tui::Text::raw(where, tui::fg(tui::Color::DarkGray)))
        .with_alignment(tui::Alignment::Center)
        .render(parts[1], buf);
  }
  tui::Paragraph(tui::Text::raw("[y] allow  [a] always  [n/Esc] deny",
                                tui::fg(tui::Color::DarkGray).add_modifier(tui::Modifier::Italic)))
      .with_alignment(tui::Alignment::Center)
      .render(parts[2], buf);
}

std::size_t RewindModalWidget::first_shown(std::size_t n, std::size_t h, std::size_t s) {
  // Once the entries outnumber the rows, the selected one sits h / 2 rows down: with 20 entries, 6
  // rows and entry 10 selected, the list starts at 7. Near the start it stays at 0.
  return n > h && s >= h / 2 ? s - h / 2 : 0;
}

void RewindModalWidget::render(tui::Rect area, tui::Buffer& buf) const {
  if (area.empty()) return;
  const std::uint16_t w = std::min<std::uint16_t>(sat_sub(area.width, 4), 64);
  // Besides the labels there are two borders, the key hints and one spare row, so three labels ask
  // for 7 rows. Longer lists stop four rows short of the frame's height.
  const std::size_t want = std::min<std::size_t>(sat_sub(area.height, 4), labels.size() + 4);
  const tui::Rect box = centred_box(area, w, std::uint16_t(std::max<std::size_t>(want, 6)));
  if (box.empty()) return;
  tui::Clear{}.render(box, buf);
  tui::Block block = tui::Block()
                         .with_borders(tui::Borders::All)
                         .with_border_type(tui::BorderType::Rounded)
                         .with_border_style(tui::fg(tui::Color::Cyan))
                         .with_title(tui::Line(" ↺ Rewind Conversation "));
  block.render(box, buf);
  const tui::Rect inner = block.inner(box);
  // Must precede the subtraction below, which needs at least one inner row for the hints.
  if (inner.empty()) return;
  const std::uint16_t h = inner.height - 1;
  std::vector<tui::ListItem> items;
  for (std::size_t i = first_shown(labels.size(), h, selected);
       i < labels.size() && items.size() < h; ++i) {
    if (i == selected)
      items.push_back(
          {tui::Line(tui::Span("> " + labels[i],
                               tui::fg(tui::Color::Cyan).add_modifier(tui::Modifier::Bold))),
           {}});
    else
      items.push_back({tui::Line(tui::Span("  " + labels[i], tui::fg(tui::Color::Gray))), {}});
  }
  tui::List(std::move(items)).render(tui::Rect{inner.x, inner.y, inner.width, h}, buf);
  const tui::Style hint = tui::fg(tui::Color::DarkGray);
  tui::Line keys(std::vector<tui::Span>{{"↑↓", hint},
                                        {" navigate  ", hint},
                                        {"Enter", hint},
                                        {" restore  ", hint},
                                        {"Esc", hint},
                                        {" cancel", hint}});
  tui::Paragraph(tui::Text(std::vector<tui::Line>{keys}))
      .with_alignment(tui::Alignment::Center)
      .render(tui::Rect{inner.x, std::uint16_t(inner.y + h), inner.width, 1}, buf);
}

}  // namespace vesk::repl::widgets
