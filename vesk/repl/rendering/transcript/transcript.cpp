// Transcript cells as styled lines, and the per-cell cache that keeps a frame's cost to what
// changed.
#include "vesk/repl/rendering/transcript/transcript.h"

#include <algorithm>

#include "vesk/repl/rendering/theme.h"
#include "vesk/repl/rendering/transcript/markdown.h"
#include "vesk/repl/rendering/transcript/tool_result.h"
#include "vesk/repl/state/text_util.h"

namespace vesk::repl::transcript {
namespace {

using tui::Color;
using tui::Modifier;
using tui::Style;

// Cut at every "\n", keeping "\r" and a final empty piece; the empty text is one empty piece.
std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (true) {
    const auto nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
    if (nl == std::string_view::npos) break;
    // After a final newline pos equals the text size, where substr is still valid and gives the
    // last empty piece.
    pos = nl + 1;
  }
  return out;
}

tui::Line empty_line() { return tui::Line(tui::Span("")); }

// Trim bounds of `lines`: [begin, end).
std::pair<std::size_t, std::size_t> trim_bounds(const std::vector<tui::Line>& lines) {
  // Trailing blanks are trimmed first, so a list with nothing but blank lines ends as the empty
  // range {0, 0} and the bounds cannot cross.
  std::size_t b = 0, e = lines.size();
  while (e > 0 && is_blank(lines[e - 1])) --e;
  while (b < e && is_blank(lines[b])) ++b;
  return {b, e};
}

}  // namespace

// A line without spans counts as blank too.
bool is_blank(const tui::Line& line) {
  for (const auto& s : line.spans)
    if (!text::is_ws_only(s.content)) return false;
  return true;
}

// Removes the same lines that trim_bounds leaves outside its range, but from the vector itself.
// The cache uses the bounds instead, so its rendered lines keep their source indices.
void trim_edges(std::vector<tui::Line>& lines) {
  while (!lines.empty() && is_blank(lines.back())) lines.pop_back();
  std::size_t b = 0;
  while (b < lines.size() && is_blank(lines[b])) ++b;
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(b));
}

// pieces returns at least one entry, so an empty prompt still gets its "❯ " row.
std::vector<tui::Line> render_prompt(std::string_view text) {
  std::vector<tui::Line> out;
  const Style cyan = tui::fg(Color::Cyan);
  bool first = true;
  for (auto p : pieces(text)) {
    out.emplace_back(tui::Span((first ? "❯ " : "  ") + std::string(p), cyan));
    first = false;
  }
  return out;
}

tui::Line render_error(std::string_view text) {
  return tui::Line(tui::Span("Error: " + std::string(text), tui::fg(Color::Red)));
}

tui::Line render_system_info(std::string_view text) {
  return tui::Line(
      tui::Span(std::string(text), Style{}.set_fg(Color::DarkGray).add_modifier(Modifier::Italic)));
}

tui::Line render_notice_row(std::string_view text) {
  return tui::Line(
      tui::Span(std::string(text), Style{}.set_fg(rendering::theme::to_toolkit::color("notice"))));
}

std::vector<tui::Line> render_command_run(std::string_view command, std::string_view output) {
  std::vector<tui::Line> out;
  out.emplace_back(tui::Span("⏺ " + std::string(command),
                             Style{}.set_fg(Color::Green).add_modifier(Modifier::Bold)));
  for (auto& l : split_lines(output)) out.emplace_back(tui::Span(std::move(l)));
  return out;
}

tui::Line render_queued(std::string_view text) {
  std::vector<tui::Span> s;
  s.emplace_back(
      "▎ queued ",
      Style{}.set_fg(rendering::theme::to_toolkit::color("queued")).add_modifier(Modifier::Dim));
  s.emplace_back(std::string(text), Style{}.add_modifier(Modifier::Dim));
  return tui::Line(std::move(s));
}

std::vector<tui::Line> render_cell(const HistoryCell& cell, bool raw, std::uint16_t width) {
  // The final branch takes whichever kind is not named before it and reads its text, so a new kind
  // must either have that field or get a branch of its own.
  return std::visit(
      [&](const auto& c) -> std::vector<tui::Line> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Prompt>) {
          return render_prompt(c.text);
        } else if constexpr (std::is_same_v<T, ModelResponse>) {
          if (raw) return c.lines;
          // The fence flag starts fresh for each response, so a block left open in one answer does
          // not turn the next one into code.
          bool in_code = false;
          return markdown::render_lines(std::span<const tui::Line>(c.lines), in_code);
        } else if constexpr (std::is_same_v<T, ErrorRow>) {
          return {render_error(c.text)};
        } else if constexpr (std::is_same_v<T, SystemInfo>) {
          return {c.notice ? render_notice_row(c.text) : render_system_info(c.text)};
        } else if constexpr (std::is_same_v<T, CommandRun>) {
          return render_command_run(c.command, c.output);
        } else if constexpr (std::is_same_v<T, ToolResult>) {
          return tool_result::render(c, width);
        } else {
          return {render_queued(c.text)};
        }
      },
      cell.kind);
}

std::vector<tui::Line> build_transcript(std::span<const HistoryCell> cells, bool raw) {
  std::vector<tui::Line> out;
  for (const auto& cell : cells) {
    auto lines = render_cell(cell, raw);
    trim_edges(lines);
    // A cell with nothing but blank lines adds no separator either, which keeps gaps between cells
    // to one row.
    if (lines.empty()) continue;
    for (auto& l : lines) out.push_back(std::move(l));
    out.push_back(empty_line());
  }
  return out;
}

// Brings the cached entry for a cell up to date and sets kept to the number of leading rendered
// lines that did not change. Build uses that count to leave the matching rows in place.
TranscriptCache::Entry& TranscriptCache::refresh(const HistoryCell& cell, bool raw) {
  auto [it, fresh] = entries_.try_emplace(cell.id);
  Entry& e = it->second;
  if (!fresh && e.rev == cell.rev && e.raw == raw) {
    e.kept = e.rendered.size();
    return e;
  }
  e.kept = 0;
  const auto* m = cell.get_if<ModelResponse>();
  if (m != nullptr) {
    // A response that only grew keeps every line before its last kept one: chunks append to
    // the text, so only the open last line and what follows can differ.
    const bool resume = !fresh && e.resumable && e.raw == raw && e.text_gen == m->text_gen &&
                        e.source_lines > 0 && m->lines.size() >= e.source_lines;
    std::size_t from = 0;
    bool in_code = false;
    if (resume) {
      from = e.source_lines - 1;
      in_code = e.in_code_before_last;
      e.rendered.resize(from);
      e.kept = from;
    } else {
      e.rendered.clear();
    }
    const std::span<const tui::Line> src(m->lines);
    for (std::size_t i = from; i < src.size(); ++i) {
      // Saved before the last line is rendered, because a fence on that line flips the flag, and
      // rendering it again from the flipped value would turn code and prose around.
      if (i + 1 == src.size()) e.in_code_before_last = in_code;
      if (raw) {
        // Raw lines do not move the fence flag. Switching to markdown later fails the e.raw == raw
        // test for resuming, so the flag is then worked out from the first line.
        e.rendered.push_back(src[i]);
      } else {
        auto one = markdown::render_lines(src.subspan(i, 1), in_code);
        e.rendered.push_back(std::move(one.front()));
      }
    }
    if (src.empty()) e.in_code_before_last = false;
    e.source_lines = src.size();
    e.text_gen = m->text_gen;
    e.resumable = true;
  } else {
    e.rendered = render_cell(cell, raw);
    e.resumable = false;
  }
  // Computed again after each change, since new text can turn a trailing blank line into an inner
  // one.
  std::tie(e.trim_begin, e.trim_end) = trim_bounds(e.rendered);
  e.rev = cell.rev;
  e.raw = raw;
  return e;
}

// The span points into the cache entry, so it must not be used after that entry is rendered again
// or erased.
std::span<const tui::Line> TranscriptCache::cell_lines(const HistoryCell& cell, bool raw) {
  Entry& e = refresh(cell, raw);
  return std::span<const tui::Line>(e.rendered).subspan(e.trim_begin, e.trim_end - e.trim_begin);
}

// Adds the cell's trimmed lines and one separator to out_, leaving out the first skip lines, which
// are already there. A cell with nothing to show still gets a slot, with count 0, so that slots_
// and the cells keep the same indices.
void TranscriptCache::append(const HistoryCell& cell, const Entry& e, std::size_t start,
                             std::size_t skip) {
  const std::size_t shown = e.trim_end - e.trim_begin;
  const auto first = e.rendered.begin() + static_cast<std::ptrdiff_t>(e.trim_begin + skip);
  const auto last = e.rendered.begin() + static_cast<std::ptrdiff_t>(e.trim_end);
  if (skip < shown) out_.insert(out_.end(), first, last);
  Slot s{cell.id, cell.rev, start, 0, e.trim_begin, e.trim_end};
  if (shown > 0) {
    out_.push_back(empty_line());
    s.count = shown + 1;
  }
  slots_.push_back(s);
}

const std::vector<tui::Line>& TranscriptCache::build(std::span<const HistoryCell> cells, bool raw) {
  // These cells need not come from the history seen last, so forgetting it makes the next history
  // build compare from the first cell.
  seen_state_ = nullptr;
  return build_from(cells, raw, 0);
}

const std::vector<tui::Line>& TranscriptCache::build(const HistoryState& history, bool raw) {
  std::size_t unchanged = 0;
  if (seen_state_ == &history && raw == out_raw_) {
    // The history's version tells how many leading cells can be passed over without comparing
    // them. The limit is the number of slots, as cells beyond that were never joined.
    unchanged = std::min(history.first_changed_since(seen_version_), slots_.size());
    // Ids are unique in the process: a cell in place with its revision is the one joined before.
    if (unchanged > 0 && (unchanged > history.size() ||
                          slots_[unchanged - 1].id != history.cells()[unchanged - 1].id ||
                          slots_[unchanged - 1].rev != history.cells()[unchanged - 1].rev))
      unchanged = 0;
  }
  const auto& out = build_from(history.cells(), raw, unchanged);
  seen_state_ = &history;
  seen_version_ = history.version();
  return out;
}

// Finds the first differing cell k, keeps every row before it, patches cell k if only its content
// changed, and appends the rest. A change of raw skips the comparison.
const std::vector<tui::Line>& TranscriptCache::build_from(std::span<const HistoryCell> cells,
                                                          bool raw, std::size_t unchanged) {
  // The first cell that differs from what out_ was built from; everything before it stays.
  std::size_t k = unchanged;
  if (raw == out_raw_) {
    while (k < cells.size() && k < slots_.size() && slots_[k].id == cells[k].id &&
           slots_[k].rev == cells[k].rev)
      ++k;
  }
  // Both sizes must match: if cells were removed from the end, k reaches cells.size() while old
  // slots remain to be cut.
  if (k == cells.size() && k == slots_.size()) return out_;
  std::size_t i = k;
  if (raw == out_raw_ && k < cells.size() && k < slots_.size() && slots_[k].id == cells[k].id) {
    // The same cell changed (a growing answer): its lines that the refresh kept stay in out_.
    const Slot old = slots_[k];
    const Entry& e = refresh(cells[k], raw);
    std::size_t same = 0;
    // kept counts untrimmed lines, so the trim start is subtracted. With a trim start of 1, kept
    // 6, an old end of 5 and a new end of 8, min gives 5 and 4 rows stay. If the trim start moved,
    // the rows no longer line up and none are reused.
    if (e.trim_begin == old.trim_begin && e.kept > old.trim_begin)
      same = std::min({e.kept, old.trim_end, e.trim_end}) - old.trim_begin;
    // Cuts off the changed rows along with the old separator, which append puts back. The slot was
    // copied beforehand because the next resize destroys it.
    out_.resize(old.start + same);
    slots_.resize(k);
    append(cells[k], e, old.start, same);
    i = k + 1;
  } else {
    // With no slot at k, cells were only added and out_ keeps its full length; otherwise it is cut
    // where the first differing cell began.
    out_.resize(k < slots_.size() ? slots_[k].start : out_.size());
    slots_.resize(k);
  }
  // Set only now, as the comparisons above need the mode that out_ was built with.
  out_raw_ = raw;
  for (; i < cells.size(); ++i) append(cells[i], refresh(cells[i], raw), out_.size(), 0);
  // Entries of cells that left the transcript.
  if (entries_.size() > cells.size()) {
    // The set of live ids is built only when there are more entries than cells, so a frame without
    // leftovers skips that work.
    std::unordered_map<std::uint64_t, bool> live;
    for (const auto& c : cells) live.emplace(c.id, true);
    std::erase_if(entries_, [&](const auto& kv) { return !live.contains(kv.first); });
  }
  return out_;
}

// Forgets the history as well as the rows, so the next build cannot take any cell as unchanged.
void TranscriptCache::clear() {
  seen_state_ = nullptr;
  entries_.clear();
  slots_.clear();
  out_.clear();
  out_raw_ = false;
}

}  // namespace vesk::repl::transcript
