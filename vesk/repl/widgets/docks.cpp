// Dock lines and suggestion suppression.
#include "vesk/repl/widgets/docks.h"

#include <fmt/format.h>

#include "vesk/repl/rendering/theme.h"

namespace vesk::repl::widgets {

namespace docks {

namespace {
// Builds the text lines of the docks and decides whether the suggestion row may show. Each dock
// has a function that returns its own lines, none when it has nothing to say, and build_lines
// joins those whose bit is set. The height is the size of that same result, so the space reserved
// matches what is drawn. The suggestion rule is separate: the row takes one line when no suppress
// reason holds and the list has entries.
tui::Style role(std::string_view r) { return tui::fg(rendering::theme::to_toolkit::color(r)); }
tui::Line header(std::string text) { return tui::Line(tui::Span(std::move(text), role("accent"))); }
tui::Line item(std::string text) { return tui::Line(tui::Span(std::move(text), role("dim"))); }
bool shown(const DocksInput& in, int bit) { return (in.visible >> bit) & 1; }
}  // namespace

namespace todo {
std::vector<TodoItem> load_todos(std::string_view) { return {}; }

std::vector<tui::Line> lines_for(const std::vector<TodoItem>& items) {
  std::vector<tui::Line> out;
  if (items.empty()) return out;
  std::size_t done = 0, active = 0;
  for (const TodoItem& t : items) {
    // The comparison adds 0 or 1. Both counts cover the whole list, though at most three items are
    // printed below.
    done += t.status == TodoStatus::Completed;
    active += t.status == TodoStatus::InProgress;
  }
  out.push_back(header(fmt::format("▌ todo  {}/{} done  {} active", done, items.size(), active)));
  for (std::size_t i = 0; i < items.size() && i < 3; ++i) {
    static const char* glyphs[] = {"[ ]", "[~]", "[x]", "[-]"};
    out.push_back(item(fmt::format("  {} {}", glyphs[int(items[i].status)], items[i].content)));
  }
  return out;
}

std::vector<tui::Line> lines(const DocksInput& in) { return lines_for(load_todos(in.cwd)); }
}  // namespace todo

namespace question {
std::vector<tui::Line> lines(const DocksInput& in) {
  if (!in.question) return {};
  return {header("▌ question"), item("  " + *in.question)};
}
}  // namespace question

namespace permission {
std::vector<tui::Line> lines(const DocksInput& in) {
  if (!in.permission) return {};
  return {header("▌ permission  1 pending"), item("  " + *in.permission)};
}
}  // namespace permission

namespace revert {
std::vector<tui::Line> lines(const DocksInput& in) {
  // The header stands even without rewind entries, so this dock takes at least one row whenever
  // its bit is set.
  std::vector<tui::Line> out{header("▌ revert  /rewind N")};
  if (in.rewind) {
    const auto& e = *in.rewind;
    for (std::size_t k = 0; k < e.size() && k < 3; ++k) {
      // Walks back from the end: with five entries it shows indexes 4, 3 and 2. The bound on k
      // keeps the subtraction from wrapping.
      const RewindEntryView& r = e[e.size() - 1 - k];
      out.push_back(item(fmt::format("  #{} {}", r.number, r.label)));
    }
  }
  return out;
}
}  // namespace revert

namespace build_lines {
std::vector<tui::Line> build_lines(const DocksInput& in) {
  std::vector<tui::Line> out;
  auto add = [&](std::vector<tui::Line> ls) {
    for (auto& l : ls) out.push_back(std::move(l));
  };
  // The order of these calls is the order of the docks from top to bottom.
  if (shown(in, 0)) add(todo::lines(in));
  if (shown(in, 1)) add(question::lines(in));
  if (shown(in, 2)) add(permission::lines(in));
  if (shown(in, 3)) add(revert::lines(in));
  return out;
}
}  // namespace build_lines

namespace height {
std::size_t height(const DocksInput& in) { return build_lines::build_lines(in).size(); }
}  // namespace height

}  // namespace docks

namespace suggestions {

namespace suppress_reason {
std::optional<std::string> suppress_reason(const SuppressInput& in) {
  // The first match wins, so the order ranks the reasons: typing during a running answer reports
  // "streaming".
  if (in.thinking) return "streaming";
  if (in.permission_pending) return "pending_permission";
  if (in.needs_input) return "needs_input";
  if (in.composer_has_text) return "typing";
  std::string lower(in.mode_label);
  // Lowers ASCII letters only, which is enough to find "plan" anywhere in the label in any letter
  // case.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (lower.find("plan") != std::string::npos) return "plan_mode";
  if (in.picker_open) return "modal";
  return std::nullopt;
}
}  // namespace suppress_reason

bool should_show(const SuppressInput& in, const std::optional<std::vector<std::string>>& list) {
  return !suppress_reason::suppress_reason(in) && list && !list->empty();
}

std::uint16_t height(const SuppressInput& in, const std::optional<std::vector<std::string>>& list) {
  return should_show(in, list) ? 1 : 0;
}

}  // namespace suggestions

}  // namespace vesk::repl::widgets
