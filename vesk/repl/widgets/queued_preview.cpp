// Queued preview lines; counts are in characters.
#include "vesk/repl/widgets/queued_preview.h"

#include <fmt/format.h>

#include "vesk/repl/rendering/theme.h"
#include "vesk/tui/measure.h"

namespace vesk::repl::widgets::queued_preview {

namespace {

// Turns waiting messages into styled preview lines, with one heading for each tier that has
// entries. height counts what build_lines returns; build_lines sorts the entries into tiers and
// has entry_lines fold each message it shows into one to three rows. Nothing is kept between
// calls, but the entries' text is only viewed while grouping, so it must stay alive through the
// call.
tui::Style queued() { return tui::fg(rendering::theme::to_toolkit::color("queued")); }

std::string first_chars(std::string_view s, std::size_t n) {
  return std::string(s.substr(0, tui::byte_offset_of_char(s, n)));
}

}  // namespace

namespace entry::entry_lines {
std::vector<tui::Line> entry_lines(std::string_view raw, std::uint16_t width,
                                   std::string_view suffix) {
  std::string text(raw);
  // One byte replaces one byte, so a message with line breaks flows on as a single text.
  for (char& c : text)
    if (c == '\n') c = ' ';
  const tui::Style style =
      queued().add_modifier(tui::Modifier::Dim).add_modifier(tui::Modifier::Italic);
  std::vector<tui::Line> rows;
  auto row = [&](std::string_view prefix, std::string body) {
    rows.emplace_back(tui::Span(std::string(prefix) + body, style));
  };
  // The prefix takes 4 characters. At width 20 cap is 15: a rest of 16 still fills the row
  // exactly, while 17 is split into 15 and 2.
  const std::size_t cap = width > 4 ? width - 5u : 0;
  std::string_view rest = text;
  for (int r = 0; r < 2; ++r) {
    const std::string_view prefix = r == 0 ? "  ↳ " : "    ";
    if (tui::char_count(rest) > cap + 1) {
      row(prefix, first_chars(rest, cap));
      rest.remove_prefix(tui::byte_offset_of_char(rest, cap));
    } else {
      row(prefix, std::string(rest) + std::string(suffix));
      return rows;
    }
  }
  const std::size_t suffix_chars = tui::char_count(suffix);
  // Leaves room for prefix, ellipsis and suffix: width 20 with a 10-character suffix gives 5, and
  // 4 + 5 + 1 + 10 fills the row. The comparison keeps the unsigned subtraction from wrapping.
  const std::size_t u = std::size_t(width) > 5 + suffix_chars ? width - 5 - suffix_chars : 0;
  if (tui::char_count(rest) > u + 1)
    row("    ", first_chars(rest, u) + "…" + std::string(suffix));
  else
    row("    ", std::string(rest) + std::string(suffix));
  return rows;
}
}  // namespace entry::entry_lines

namespace build::build_lines {
std::vector<tui::Line> build_lines(const std::vector<Entry>& items, std::uint16_t width) {
  std::vector<tui::Line> out;
  if (items.empty() || width <= 3) return out;
  const tui::Style dim_queued = queued().add_modifier(tui::Modifier::Dim);
  // Groups come out in tier order whatever the order of items, and entries keep their order within
  // a tier. A tier above 2 is not shown.
  for (std::uint8_t tier = 0; tier <= 2; ++tier) {
    std::vector<std::string_view> group;
    for (const Entry& e : items)
      if (e.tier == tier) group.push_back(e.text);
    if (group.empty()) continue;
    if (tier == 0)
      out.emplace_back(std::vector<tui::Span>{{"• Pending steer", queued()},
                                              {" (Enter to send now · Esc to unqueue · Up to edit)",
                                               tui::Style{}.add_modifier(tui::Modifier::Dim)}});
    else if (tier == 1)
      out.emplace_back(tui::Span("• Rejected steer — resubmits after turn", dim_queued));
    else
      out.emplace_back(tui::Span("• Queued follow-up inputs", queued()));
    const std::size_t shown = std::min<std::size_t>(group.size(), 3);
    for (std::size_t i = 0; i < shown; ++i) {
      std::string suffix;
      // Only the third entry carries the count of those left out: five entries give +2.
      if (i == 2 && group.size() > 3) suffix = fmt::format(" (+{} more)", group.size() - 3);
      for (tui::Line& l : entry::entry_lines::entry_lines(group[i], width, suffix))
        out.push_back(std::move(l));
    }
    if (tier == 2) out.emplace_back(tui::Span("    Up edit last queued message", dim_queued));
  }
  return out;
}
}  // namespace build::build_lines

namespace height {
std::size_t height(const std::vector<Entry>& items, std::uint16_t width) {
  return build::build_lines::build_lines(items, width).size();
}
}  // namespace height

}  // namespace vesk::repl::widgets::queued_preview
