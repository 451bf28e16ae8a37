// Status bar, separators and notice.
#include "vesk/repl/widgets/status_row.h"

#include "vesk/monitor/monitor.h"
#include "vesk/repl/rendering/status_bar_model.h"
#include "vesk/repl/rendering/theme.h"
#include "vesk/tui/measure.h"
#include "vesk/tui/text.h"

namespace vesk::repl::widgets {

namespace status_bar::style_for {
// Draws the one-row pieces around the prompt: a status bar, a separator rule and a notice. The
// status bar copies its fields into a model, lets segments split that into texts with a kind, and
// style_for maps each kind to a theme style; any kind other than 1 to 3 gets the plain dim colour.
// Each draw function returns early on an empty area and passes the area's width on as the limit.
tui::Style style_for(std::uint8_t kind, std::string_view) {
  using rendering::theme::to_toolkit::color;
  switch (kind) {
    case 1:
      return tui::fg(color("dim")).add_modifier(tui::Modifier::Dim);
    case 2:
      return tui::fg(color("warn"));
    case 3:
      return tui::fg(color("accent"));
    default:
      return tui::fg(color("dim"));
  }
}
}  // namespace status_bar::style_for

std::uint64_t running_monitors() {
  std::uint64_t n = 0;
  for (const auto& r : monitor::registry().list())
    if (std::holds_alternative<monitor::MonitorStatus::Running>(r.status.value)) ++n;
  return n;
}

void StatusBarWidget::render(tui::Rect area, tui::Buffer& buf) const {
  if (area.empty()) return;
  rendering::status_bar_model::StatusBarModel m;
  m.added_dir = added_dir;
  m.info = info;
  m.mode_label = mode_label;
  m.queued = queued;
  // An unset count is read from the registry again on each render; a set one, even 0, leaves the
  // registry alone.
  m.monitors = monitors ? *monitors : running_monitors();
  m.usage = usage;
  m.steering = steering;
  m.remote = false;
  tui::Line line;
  for (auto& s : rendering::status_bar_model::segments::segments(m))
    line.spans.emplace_back(std::move(s.text),
                            status_bar::style_for::style_for(s.kind, mode_label));
  buf.set_line(area.x, area.y, line, area.width);
}

void SeparatorWidget::render(tui::Rect area, tui::Buffer& buf) const {
  if (area.empty()) return;
  std::string rule;
  for (std::uint16_t i = 0; i < area.width; ++i) rule += "─";
  buf.set_string(area.x, area.y, rule, tui::fg(color), area.width);
}

namespace chrome_render::render_notice {
void render_notice(std::string_view notice, tui::Rect area, tui::Buffer& buf) {
  if (area.empty()) return;
  std::string text(notice);
  if (tui::display_width(notice) > area.width) {
    text.clear();
    if (area.width >= 3) {
      // Three columns are kept for the dots; the check above keeps this from going below zero.
      const std::size_t limit = area.width - 3u;
      std::size_t cols = 0, i = 0;
      while (i < notice.size()) {
        std::size_t at = i;
        const int w = tui::char_width(tui::next_char(notice, i));
        // A wide character that would cross the limit is dropped whole: at width 20 the limit is
        // 17, so eight two-column characters fill 16 and the row ends at 19.
        if (cols + std::size_t(w) > limit) {
          i = at;
          break;
        }
        cols += std::size_t(w);
      }
      text = std::string(notice.substr(0, i));
    }
    text += "...";
  }
  buf.set_string(area.x, area.y, text, tui::fg(rendering::theme::to_toolkit::color("notice")),
                 area.width);
}
}  // namespace chrome_render::render_notice

}  // namespace vesk::repl::widgets
