// Permission dialog and rewind modal.
#include "vesk/repl/widgets/modals.h"

#include <fmt/format.h>

#include "vesk/tui/block.h"
#include "vesk/tui/clear.h"
#include "vesk/tui/layout.h"
#include "vesk/tui/list.h"
#include "vesk/tui/measure.h"
#include "vesk/tui/paragraph.h"

namespace vesk::repl::widgets {

namespace {
std::uint16_t sat_sub(std::uint16_t a, std::uint16_t b) { return a > b ? a - b : 0; }
}  // namespace

tui::Rect centred_box(tui::Rect area, std::uint16_t width, std::uint16_t height) {
  const std::uint16_t w = std::min(width, area.width), h = std::min(height, area.height);
  return tui::Rect{std::uint16_t(area.x + (area.width - w) / 2),
                   std::uint16_t(area.y + (area.height - h) / 2), w, h};
}

std::string PermissionDialogWidget::question(const std::string& summary, std::uint16_t box_width) {
  const std::size_t w = box_width;
  std::string s = summary;
  if (tui::char_count(summary) + 4 > w) {
    const std::size_t keep = w >= 5 ? w - 5 : 0;
    s = summary.substr(0, tui::byte_offset_of_char(summary, keep)) + "…";
  }
  return fmt::format("Allow {}?", s);
}

void PermissionDialogWidget::render(tui::Rect area, tui::Buffer& buf) const {
  if (area.empty()) return;
  const std::uint16_t w = std::min<std::uint16_t>(sat_sub(area.width, 4), 52);
  const tui::Rect box = centred_box(area, w, 7);
  if (box.empty()) return;
  tui::Clear{}.render(box, buf);
  tui::Block block = tui::Block()
                         .with_borders(tui::Borders::All)
                         .with_border_type(tui::BorderType::Rounded)
                         .with_border_style(tui::fg(tui::Color::Yellow))
                         .with_title(tui::Line(" ! Permission Required "));
  block.render(box, buf);
  const tui::Rect inner = block.inner(box);
  const auto parts =
      tui::split(inner, tui::Direction::Vertical,
                 {tui::Constraint::length(2), tui::Constraint::length(1), tui::Constraint::min(1)});
  tui::Paragraph(tui::Text::raw(question(summary, w), tui::fg(tui::Color::White)))
      .with_alignment(tui::Alignment::Center)
      .render(parts[0], buf);
  tui::Paragraph(tui::Text::raw("[y] allow  [a] always  [n/Esc] deny",
                                tui::fg(tui::Color::DarkGray).add_modifier(tui::Modifier::Italic)))
      .with_alignment(tui::Alignment::Center)
      .render(parts[2], buf);
}

std::size_t RewindModalWidget::first_shown(std::size_t n, std::size_t h, std::size_t s) {
  return n > h && s >= h / 2 ? s - h / 2 : 0;
}

void RewindModalWidget::render(tui::Rect area, tui::Buffer& buf) const {
  if (area.empty()) return;
  const std::uint16_t w = std::min<std::uint16_t>(sat_sub(area.width, 4), 64);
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
