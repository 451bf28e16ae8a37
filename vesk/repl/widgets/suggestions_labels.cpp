// Suggestion labels.
#include "vesk/repl/widgets/suggestions_labels.h"

#include <fmt/format.h>

#include "vesk/repl/rendering/theme.h"
#include "vesk/tui/measure.h"
#include "vesk/tui/text.h"

namespace vesk::repl::widgets::suggestions {

// Builds one row of function-key labels: render_labels numbers the texts, shortens each through
// truncate and draws them, cut at the area's width.
std::string truncate(std::string_view label) {
  if (tui::char_count(label) <= 24) return std::string(label);
  return std::string(label.substr(0, tui::byte_offset_of_char(label, 23))) + "…";
}

void render_labels(const std::vector<std::string>& texts, tui::Rect area, tui::Buffer& buf) {
  if (area.empty() || texts.empty()) return;
  const tui::Style accent = tui::fg(rendering::theme::to_toolkit::color("accent"));
  tui::Line line;
  // Texts after the fourth are ignored. The gap between labels is a span of its own, so it does
  // not take the accent style.
  for (std::size_t i = 0; i < texts.size() && i < 4; ++i) {
    if (i > 0) line.spans.emplace_back("  ");
    line.spans.emplace_back(fmt::format("[F{}] ", i + 1), accent);
    line.spans.emplace_back(truncate(texts[i]), accent);
  }
  buf.set_line(area.x, area.y, line, area.width);
}

}  // namespace vesk::repl::widgets::suggestions
