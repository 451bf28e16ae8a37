// Chrome and composer.
#include "vesk/repl/widgets/chrome.h"

#include <algorithm>

#include "vesk/repl/rendering/theme.h"
#include "vesk/repl/widgets/composer_wrap.h"
#include "vesk/repl/widgets/status_row.h"
#include "vesk/repl/widgets/suggestions_labels.h"
#include "vesk/tui/layout.h"
#include "vesk/tui/measure.h"

namespace vesk::repl::widgets {

namespace cm = composer_wrap;

// Draws the bottom block of the session. The chrome measures the prompt and the wrapped text,
// gives each part its rows and lets the part's widget draw there. The composer splits its own area
// again into prompt and text, so both sides must arrive at the same text width for the height to
// fit.
std::string_view ChromeWidget::prompt_for(bool idle) {
  return idle ? cm::kIdlePromptGlyph : cm::kPromptGlyph;
}

void ComposerWidget::render(tui::Rect area, tui::Buffer& buf) const {
  if (area.empty() || text == nullptr) return;
  const std::uint16_t pw = std::uint16_t(tui::display_width(prompt));
  const auto cols = tui::split(area, tui::Direction::Horizontal,
                               {tui::Constraint::length(pw), tui::Constraint::min(0)});
  using rendering::theme::to_toolkit::color;
  // The queued colour also serves for a composer without focus; the text itself changes colour
  // only for queued input.
  const tui::Style prompt_style = tui::fg(color(has_queued || !focused ? "queued" : "prompt"));
  if (!cols[0].empty()) buf.set_string(cols[0].x, cols[0].y, prompt, prompt_style, cols[0].width);
  const tui::Rect t = cols[1];
  if (t.empty()) return;
  // Only the terminal cursor marks the position: no cursor cell or cursor line styles.
  tui::Style style;
  if (has_queued) style = tui::fg(color("queued"));
  std::uint16_t y = t.y;
  for (const std::string& line : text->lines()) {
    // Pieces are byte ranges, end excluded, so they cut the line directly.
    for (const auto& [b, e] : cm::line_pieces(line, t.width)) {
      // Drawing runs from the first line down, and what does not fit is left out.
      if (y >= t.bottom()) return;
      buf.set_string(t.x, y, std::string_view(line).substr(b, e - b), style, t.width);
      ++y;
    }
  }
}

void ChromeWidget::render(tui::Rect area, tui::Buffer& buf) const {
  if (area.empty()) return;
  const std::string_view prompt = prompt_for(idle_prompt);
  const std::uint16_t pw = std::uint16_t(tui::display_width(prompt));
  // Must equal the text column of ComposerWidget. The test avoids a negative difference wrapping
  // round: width 1 with a prompt of 2 gives 0, raised to 1.
  const std::uint16_t tw = std::max<std::uint16_t>(area.width > pw ? area.width - pw : 0, 1);
  const std::size_t rows = composer ? cm::composer_rows(*composer, tw) : 1;
  // Absent rows get height 0 instead of being left out, so the indexes below stay fixed. The
  // composer's rows are clamped before narrowing, as 65536 would turn into 0. Without notice and
  // suggestions, a one-row composer makes 4 rows in all.
  const auto parts =
      tui::split(area, tui::Direction::Vertical,
                 {tui::Constraint::length(1), tui::Constraint::length(notice ? 1 : 0),
                  tui::Constraint::length(suggestions ? 1 : 0),
                  tui::Constraint::length(std::uint16_t(std::clamp<std::size_t>(rows, 1, 65535))),
                  tui::Constraint::length(1), tui::Constraint::length(1)});
  SeparatorWidget{tui::Color::DarkGray}.render(parts[0], buf);
  if (notice) chrome_render::render_notice::render_notice(*notice, parts[1], buf);
  // The pointer alone decides: an empty list still takes its row.
  if (suggestions) suggestions::render_labels(*suggestions, parts[2], buf);
  // Focus is always set here, so the prompt changes colour only when something is queued.
  ComposerWidget{prompt, composer, true, queued > 0}.render(parts[3], buf);
  SeparatorWidget{tui::Color::DarkGray}.render(parts[4], buf);
  StatusBarWidget{mode_label, usage, added_dir, queued, info, steering, monitors}.render(parts[5],
                                                                                         buf);
}

}  // namespace vesk::repl::widgets
