// The frame: measuring, layout, regions in their fixed order, overlays, cursor.
#include "vesk/repl/loop/draw_ui/draw_ui.h"

#include <fmt/format.h>

#include <algorithm>

#include "vesk/repl/loop/draw_ui/transcript_rows.h"
#include "vesk/repl/rendering/status_bar_model.h"
#include "vesk/repl/rendering/theme.h"
#include "vesk/repl/rendering/transcript/markdown.h"
#include "vesk/repl/rendering/transcript/transcript.h"
#include "vesk/repl/widgets/banner.h"
#include "vesk/repl/widgets/chrome.h"
#include "vesk/repl/widgets/modals.h"
#include "vesk/repl/widgets/spinner_lines.h"
#include "vesk/tui/clear.h"
#include "vesk/tui/measure.h"
#include "vesk/tui/paragraph.h"

namespace vesk::repl::loop::draw_ui {

namespace {

// Saturates instead of wrapping: 70000 becomes 65535, where a plain cast would give 4464.
std::uint16_t u16(std::size_t n) { return std::uint16_t(std::min<std::size_t>(n, 65535)); }

// The transcript's cells as the row cache sees them.
class HistorySource final : public transcript::CellSource {
 public:
  // Keeps a reference, so the cells must outlive this object; total_rows builds a new one for each
  // measurement.
  explicit HistorySource(const std::vector<HistoryCell>& cells) : cells_(cells) {}
  std::size_t size() const override { return cells_.size(); }
  // An edited cell keeps its id but gets another rev, so its key differs from the one seen before.
  transcript::CellKey key(std::size_t i) const override { return {cells_[i].id, cells_[i].rev}; }
  std::vector<tui::Line> lines(std::size_t i, bool raw, std::uint16_t width) const override {
    std::vector<tui::Line> l = repl::transcript::render_cell(cells_[i], raw, width);
    repl::transcript::trim_edges(l);
    return l;
  }
  // Only model responses are offered line by line; for any other kind of cell the empty result
  // leaves lines() as the way to get its content.
  std::optional<Answer> answer(std::size_t i, bool) const override {
    const auto* r = cells_[i].get_if<ModelResponse>();
    if (r == nullptr) return std::nullopt;
    return Answer{r->text_gen, r->lines.size()};
  }
  // Valid only for a cell where answer() gave a value, since the pointer is not checked, and for j
  // below the line count given there.
  tui::Line answer_line(std::size_t i, std::size_t j, bool raw, bool& in_code) const override {
    const tui::Line& src = cells_[i].get_if<ModelResponse>()->lines[j];
    if (raw) return src;
    // One source line is rendered at a time. in_code is passed by reference to carry the
    // code-block state from line to line, so the lines have to be asked for in order from the
    // start of the answer. Index 0 relies on at least one line coming back for each one passed in.
    return markdown::render_lines(std::span<const tui::Line>(&src, 1), in_code)[0];
  }
  bool line_blank(const tui::Line& line) const override { return repl::transcript::is_blank(line); }
  // Cell ids are unique in the process, so the first and last ids tell one transcript from
  // another; the version changes with every edit of this one.
  std::optional<std::array<std::uint64_t, 4>> stamp() const override {
    if (version_ == nullptr) return std::nullopt;
    return std::array<std::uint64_t, 4>{*version_, cells_.size(),
                                        cells_.empty() ? 0 : cells_.front().id,
                                        cells_.empty() ? 0 : cells_.back().id};
  }
  // Points at a value owned by whoever sets it; in total_rows that is a local variable, so it must
  // not be read after that call. While it is null, stamp() gives nothing.
  const std::uint64_t* version_ = nullptr;

 private:
  const std::vector<HistoryCell>& cells_;
};

// Kept between frames: the rows of every cell at the pane's width.
transcript::RowCache& row_cache() {
  // One cache per thread, shared by measuring and drawing: window() serves the rows of the last
  // measure(), so the two must be called in that order with nothing else measured in between.
  static thread_local transcript::RowCache cache;
  return cache;
}

tui::Style role(std::string_view r) { return tui::fg(rendering::theme::to_toolkit::color(r)); }

bool running(const AgentStatusEntry& e) {
  return e.state == SubagentState::Starting || e.state == SubagentState::Running;
}

std::size_t max_scroll_for(std::size_t total, std::uint16_t height) {
  // The test comes first because the subtraction is unsigned: 5 rows in a height of 20 must give
  // 0, not a huge number. 50 rows in 20 give 30.
  return total > height ? total - height : 0;
}

}  // namespace

// One set of drawing hooks for the whole process, returned by reference so that other code can
// fill them in. The callers below test a slot before using it, so an empty one draws nothing.
OverlaySlots& overlay_slots() {
  static OverlaySlots slots;
  return slots;
}

// Used both to measure the docks' height and to draw them. Building both from the same input keeps
// the reserved rows in step with what is drawn.
widgets::docks::DocksInput docks_input(const AppState& s) {
  widgets::docks::DocksInput in;
  in.visible = s.docks_visible;
  in.cwd = s.cwd;
  if (s.needs_input) in.question = s.needs_input->question;
  if (s.permission_dialog) in.permission = s.permission_dialog->summary;
  if (s.rewind) {
    // Created before the loop, so a rewind without entries still counts as present.
    in.rewind.emplace();
    for (const RewindEntry& e : s.rewind->entries) in.rewind->push_back({e.label, e.turn});
  }
  return in;
}

widgets::suggestions::SuppressInput suppress_input(const AppState& s) {
  widgets::suggestions::SuppressInput in;
  in.thinking = s.busy;
  in.permission_pending = s.permission_dialog.has_value();
  in.needs_input = s.needs_input.has_value();
  const auto& lines = s.composer.textarea.lines();
  // One empty line counts as no text, but two empty lines count as text because a line break has
  // been entered.
  in.composer_has_text = lines.size() > 1 || (lines.size() == 1 && !lines[0].empty());
  in.mode_label = s.mode_label;
  in.picker_open = s.model_picker.has_value() || s.provider_picker.has_value();
  return in;
}

std::optional<std::string> suppress_reason(const AppState& s) {
  return widgets::suggestions::suppress_reason::suppress_reason(suppress_input(s));
}

std::vector<widgets::queued_preview::Entry> queued_entries(const AppState& s) {
  std::vector<widgets::queued_preview::Entry> out;
  for (const SteerItem& i : s.steer_queue) out.push_back({i.text, std::uint8_t(i.tier)});
  return out;
}

// The order is the priority: a running history search hides a question, and a question hides the
// toasts. The result also decides whether a notice row is reserved, so the cursor row depends on
// it.
std::optional<std::string> notice_text(const AppState& s) {
  if (s.rev_search) return fmt::format("(reverse-i-search)`{}':", s.rev_search->query);
  if (s.needs_input) return s.needs_input->question;
  // Toasts are the session's short-lived notices: the newest one shows until its ticks run out.
  if (!s.toasts.empty()) return s.toasts.back().text;
  return std::nullopt;
}

std::size_t running_agents(const AppState& s) {
  return std::size_t(std::count_if(s.agent_statuses.begin(), s.agent_statuses.end(), running));
}

// Reads the clock once, so the widgets that show elapsed time agree within a frame.
void draw_ui(tui::Frame& frame, AppState& state) {
  draw_ui(frame, state, std::chrono::steady_clock::now());
}

// Measures each region's content first, turns the heights into a layout, draws, and only then
// places the cursor. The measuring and the drawing code read the same state through the same
// helpers; if one changes alone, rows are cut off or the cursor lands on the wrong one.
void draw_ui(tui::Frame& frame, AppState& state, Instant now) {
  const tui::Rect area = frame.area();
  const std::string_view prompt = widgets::ChromeWidget::prompt_for(state.composer.idle);
  const std::uint16_t prompt_width = cursor_math::display_width_u16(prompt);
  // An 80-column frame with a 2-column prompt leaves 78. A frame no wider than the prompt still
  // gets 1, which keeps the wrapping from working with a width of 0.
  const std::uint16_t text_width =
      std::max<std::uint16_t>(area.width > prompt_width ? area.width - prompt_width : 0, 1);
  LayoutInput in;
  in.think_rows = state.busy ? 1 : 0;
  const std::size_t agents = running_agents(state);
  // From two agents on there is a header row as well: 1 agent takes 1 row, 2 take 3.
  // agent_status::render uses the same threshold.
  in.agent_rows = u16(agents + (agents >= 2 ? 1 : 0));
  in.composer_rows = u16(cursor_math::composer_rows(state.composer.textarea, text_width));
  in.prompt = prompt;
  in.palette_matches = state.palette_matches.size();
  const std::optional<std::string> notice = notice_text(state);
  in.notice_shown = notice ? 1 : 0;
  in.suggestions_shown =
      widgets::suggestions::should_show(suppress_input(state), state.suggestions) ? 1 : 0;
  in.queued_rows = u16(widgets::queued_preview::height::height(queued_entries(state), area.width));
  in.dock_rows = u16(widgets::docks::height::height(docks_input(state)));
  in.banner_hidden = state.focus_layout;
  const FrameLayout layout = compute_layout(area, in);
  render_widgets(frame, state, layout, now);

  const auto [col, row] =
      cursor_math::composer_cursor_position(state.composer.textarea, layout.composer_text_width);
  // Summed as size_t so that 16-bit values cannot wrap around and pass the bounds check. The text
  // starts below the chrome's first row and the optional notice and suggestions rows: with the
  // chrome at row 20, a notice, no suggestions and the cursor on text row 0, y is 22.
  const std::size_t x = std::size_t(layout.chrome.x) + layout.prompt_width + col;
  const std::size_t y =
      std::size_t(layout.chrome.y) + 1 + in.notice_shown + in.suggestions_shown + row;
  // A cursor outside the frame (a frame too small for the chrome) is left hidden.
  const bool inside = x < area.right() && y < area.bottom();
  if (!state.folder_modal && inside) frame.set_cursor(u16(x), u16(y));
  if (state.composer.ghost_hint && inside)
    ghost_hint::render(frame, *state.composer.ghost_hint, u16(x), u16(y), layout);
}

// Later calls paint over earlier ones, so the overlays come last. The transcript must precede the
// jump hint, which reads the scroll position clamped there and draws on top of the transcript's
// last row.
void render_widgets(tui::Frame& frame, AppState& state, const FrameLayout& layout, Instant now) {
  render::banner::render(frame, state, layout);
  render::transcript::render::render(frame, state, layout);
  render::docks::render(frame, state, layout);
  render::jump_hint::render(frame, state, layout);
  render::agent_status::render(frame, state, layout, now);
  render::thinking_indicator::render(frame, state, layout, now);
  render::queued_preview::render(frame, state, layout);
  render::palette::render(frame, state, layout);
  render::chrome::render(frame, state, layout);
  render::model_picker_overlay::render(frame, state);
  render::folder_modal_overlay::render(frame, state);
  render::provider_picker_overlay::render(frame, state);
  render::permission_dialog_overlay::render(frame, state);
  render::command_palette_overlay::render(frame, state);
  render::rewind_modal_overlay::render(frame, state);
}

namespace render {

namespace banner {
void render(tui::Frame& frame, const AppState& s, const FrameLayout& l) {
  // Hiding the provider blanks the model name too, here and in the chrome's status line.
  widgets::BannerWidget{s.hide_provider ? std::string() : s.model, s.cwd}.render(l.banner,
                                                                                 frame.buffer());
}
}  // namespace banner

namespace transcript::render {

std::size_t total_rows(const AppState& s, std::uint16_t width) {
  HistorySource src(s.history.cells());
  const std::uint64_t version = s.history.version();
  // The pointer refers to a local variable, which is enough because src itself does not outlive
  // this call.
  src.version_ = &version;
  return row_cache().measure(src, s.raw_render, width);
}

void render(tui::Frame& frame, AppState& s, const FrameLayout& l) {
  const tui::Rect r = l.transcript;
  const std::size_t total = total_rows(s, r.width);
  const std::size_t max_scroll = max_scroll_for(total, r.height);
  // Done before the early return, so the stored position is brought into range even when nothing
  // is drawn. With 50 rows in a height of 20 the limit is 30: a scroll of 40 becomes 30, and
  // auto_scroll goes straight to 30.
  s.scroll = s.auto_scroll ? u16(max_scroll) : u16(std::min<std::size_t>(s.scroll, max_scroll));
  if (r.empty() || total == 0) return;
  // A short transcript sits directly above the widgets below it.
  tui::Rect target = r;
  if (total < r.height) {
    // With 5 rows in an area of height 20 that starts at y 3, drawing starts at 18.
    target.y = std::uint16_t(r.y + (r.height - total));
    target.height = std::uint16_t(total);
  }
  // Fetches only the lines that touch the visible part. The first may begin above it, and skip
  // then tells the paragraph how many wrapped rows to pass over.
  auto win = row_cache().window(s.scroll, target.height);
  tui::Paragraph(tui::Text(std::move(win.lines)))
      .with_wrap(tui::Wrap{true})
      .with_scroll(win.skip)
      .render(target, frame.buffer());
}

}  // namespace transcript::render

namespace docks {
void render(tui::Frame& frame, const AppState& s, const FrameLayout& l) {
  auto lines = widgets::docks::build_lines::build_lines(docks_input(s));
  if (lines.empty()) return;
  tui::Paragraph(tui::Text(std::move(lines))).render(l.docks, frame.buffer());
}
}  // namespace docks

namespace jump_hint {
void render(tui::Frame& frame, AppState& s, const FrameLayout& l) {
  const tui::Rect r = l.transcript;
  // The measure of this frame, already cached by the transcript.
  const std::size_t max_scroll =
      max_scroll_for(transcript::render::total_rows(s, r.width), r.height);
  // The hint covers the last transcript row, so at least two rows are needed to leave any of the
  // text visible. Clearing the stored area matters: otherwise the rectangle of an earlier frame
  // would remain in the state after the hint is gone.
  if (s.auto_scroll || r.height < 2 || s.scroll >= max_scroll) {
    s.jump_hint_area.reset();
    return;
  }
  const std::uint16_t w = std::min<std::uint16_t>(29, r.width);
  // Right-aligned and at most 29 columns wide: in a width of 80 it starts 51 columns in, while in
  // a width of 20 it takes the whole row.
  const tui::Rect hint{std::uint16_t(r.x + (r.width > 29 ? r.width - 29 : 0)),
                       std::uint16_t(r.y + r.height - 1), w, 1};
  // The transcript has already drawn this row, and its text would show through where the hint has
  // none.
  tui::Clear{}.render(hint, frame.buffer());
  tui::Paragraph(tui::Text(std::vector<tui::Line>{tui::Line(
                     tui::Span(std::string(kText), tui::fg(tui::Color::White)
                                                       .set_bg(tui::Color::DarkGray)
                                                       .add_modifier(tui::Modifier::Bold)))}))
      .with_alignment(tui::Alignment::Right)
      .render(hint, frame.buffer());
  s.jump_hint_area = HintRect{hint.x, hint.y, hint.width, hint.height};
}
}  // namespace jump_hint

namespace agent_status {
namespace render_header {
void render_header(tui::Frame& frame, std::size_t n, tui::Rect row) {
  if (row.empty()) return;
  // The row width caps the text, so a narrow pane cuts the header off instead of letting it run
  // on.
  frame.buffer().set_string(row.x, row.y, fmt::format(" {} subagents running", n),
                            role("verb").add_modifier(tui::Modifier::Bold), row.width);
}
}  // namespace render_header

void render(tui::Frame& frame, const AppState& s, const FrameLayout& l, Instant now) {
  const tui::Rect r = l.agent_status;
  const std::size_t n = running_agents(s);
  if (r.height == 0 || n == 0) return;
  std::uint16_t y = r.y;
  // The header uses up the first row through y++, so the agents start one row lower.
  if (n >= 2) render_header::render_header(frame, n, tui::Rect{r.x, y++, r.width, 1});
  for (const AgentStatusEntry& e : s.agent_statuses) {
    if (!running(e)) continue;
    // The layout may grant fewer rows than there are agents; the rest are left out rather than
    // drawn over the region below.
    if (y >= r.bottom()) break;
    widgets::AgentStatusLineWidget{e.label, e.text, e.started, s.spinner_ticks, now}.render(
        tui::Rect{r.x, y++, r.width, 1}, frame.buffer());
  }
}
}  // namespace agent_status

namespace thinking_indicator {
void render(tui::Frame& frame, const AppState& s, const FrameLayout& l, Instant now) {
  if (!s.busy) return;
  // A turn without a recorded start uses now for both times, so its elapsed time is zero.
  widgets::ThinkLineWidget{s.spinner_ticks, s.thinking_bytes, s.turn_started.value_or(now), now}
      .render(l.think_line, frame.buffer());
}
}  // namespace thinking_indicator

namespace queued_preview {
void render(tui::Frame& frame, const AppState& s, const FrameLayout& l) {
  // Wrapped to the region's own width; an empty queue gives no lines and draws nothing.
  auto lines = widgets::queued_preview::build::build_lines::build_lines(queued_entries(s),
                                                                        l.queued_preview.width);
  if (lines.empty()) return;
  tui::Paragraph(tui::Text(std::move(lines))).render(l.queued_preview, frame.buffer());
}
}  // namespace queued_preview

namespace palette {
void render(tui::Frame& frame, const AppState& s, const FrameLayout& l) {
  if (s.palette_matches.empty() || l.palette_popup.height == 0) return;
  if (overlay_slots().palette_popup) overlay_slots().palette_popup(frame, s, l.palette_popup);
}
}  // namespace palette

namespace chrome {
void render(tui::Frame& frame, const AppState& s, const FrameLayout& l) {
  widgets::ChromeWidget w;
  // Borrowed from the state, not copied; the widget is drawn and dropped within this call.
  w.composer = &s.composer.textarea;
  w.idle_prompt = s.composer.idle;
  w.mode_label = s.mode_label;
  if (!s.added_dirs.empty()) w.added_dir = s.added_dirs.front().string();
  w.notice = notice_text(s);
  w.queued = s.steer_queue.size();
  w.usage = s.last_usage;
  // The same test reserved the suggestions row in draw_ui, so the cursor's row matches what is
  // drawn here. The dereference below relies on should_show being false when there are no
  // suggestions.
  if (widgets::suggestions::should_show(suppress_input(s), s.suggestions))
    w.suggestions = &*s.suggestions;
  w.info = rendering::status_bar_model::info::format(s.hide_provider ? "" : s.provider,
                                                     s.hide_provider ? "" : s.model, s.cwd,
                                                     s.git_branch.value_or(""));
  w.steering = s.composer.steer;
  w.render(l.chrome, frame.buffer());
}
}  // namespace chrome

namespace model_picker_overlay {
void render(tui::Frame& frame, AppState& s) {
  // Two conditions have to hold: the picker is open in the state and a hook has been installed.
  // The folder, provider and command palette overlays follow the same pattern.
  if (s.model_picker && overlay_slots().model_picker) overlay_slots().model_picker(frame, s);
}
}  // namespace model_picker_overlay
namespace folder_modal_overlay {
void render(tui::Frame& frame, AppState& s) {
  if (s.folder_modal && overlay_slots().folder_modal) overlay_slots().folder_modal(frame, s);
}
}  // namespace folder_modal_overlay
namespace provider_picker_overlay {
void render(tui::Frame& frame, AppState& s) {
  if (s.provider_picker && overlay_slots().provider_picker)
    overlay_slots().provider_picker(frame, s);
}
}  // namespace provider_picker_overlay
namespace permission_dialog_overlay {
void render(tui::Frame& frame, AppState& s) {
  if (!s.permission_dialog) return;
  // A reference, because the clamped scroll must be written back to the state and not only used
  // for this frame.
  auto& d = *s.permission_dialog;
  // Kept within what this frame can scroll, so the first key back up moves the view.
  d.scroll =
      std::min(d.scroll, widgets::PermissionDialogWidget::max_scroll(d.summary, frame.area()));
  widgets::PermissionDialogWidget{d.summary, d.scroll}.render(frame.area(), frame.buffer());
}
}  // namespace permission_dialog_overlay
namespace command_palette_overlay {
void render(tui::Frame& frame, AppState& s) {
  if (s.palette_open && overlay_slots().command_palette) overlay_slots().command_palette(frame, s);
}
}  // namespace command_palette_overlay
namespace rewind_modal_overlay {
void render(tui::Frame& frame, AppState& s) {
  if (!s.rewind) return;
  widgets::RewindModalWidget w;
  // Labels are added in the order of the entries, so the selected index fits both lists.
  for (const RewindEntry& e : s.rewind->entries) w.labels.push_back(e.label);
  w.selected = s.rewind->selected;
  w.render(frame.area(), frame.buffer());
}
}  // namespace rewind_modal_overlay

}  // namespace render

namespace ghost_hint {
void render(tui::Frame& frame, std::string_view hint, std::uint16_t x, std::uint16_t y,
            const FrameLayout& l) {
  const tui::Rect c = l.chrome;
  // The hint starts one column right of the cursor, leaving the cursor's own cell alone. Adding in
  // size_t keeps a cursor at column 65535 from wrapping to 0.
  const std::size_t gx = std::size_t(x) + 1;
  if (gx >= c.right() || y < c.y || y >= c.bottom() || gx < c.x) return;
  // The check above guarantees at least one free column. With the chrome's right edge at 80 and
  // the cursor at 10, the hint may use 69 columns and is cut after that.
  frame.buffer().set_string(std::uint16_t(gx), y, hint, role("dim"), c.right() - gx);
}
}  // namespace ghost_hint

}  // namespace vesk::repl::loop::draw_ui
