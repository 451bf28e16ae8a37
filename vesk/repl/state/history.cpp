// The transcript model: appending and changing cells, and the row counts.
#include "vesk/repl/state/history.h"

#include <algorithm>
#include <atomic>

#include "vesk/repl/state/text_util.h"
#include "vesk/streaming_ui/streaming.h"

namespace vesk::repl {

// Holds the transcript as a vector of variant cells and computes how many rows they take without
// drawing them. Appends go through push and changes to an existing cell through touch; both end in
// note, as do the removals, so version_ and the change log move together. A streamed chunk is
// unescaped first, then extends the last cell if that is an unfinished response, or else starts a
// new cell. The functions in counts only read cells, so they can run on a state or on loose cells.
std::vector<std::string> split_lines(std::string_view text) {
  return streaming_ui::output_lines(text);
}

std::vector<tui::Line> text_to_lines(std::string_view text) {
  std::vector<tui::Line> out;
  for (auto& l : split_lines(text)) out.emplace_back(std::move(l));
  return out;
}

std::string unescape_model_text(std::string_view chunk) {
  if (chunk.find("\\n") == std::string_view::npos) return std::string(chunk);
  std::string out;
  out.reserve(chunk.size());
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    // The bounds check keeps a backslash that ends the chunk. A pair split over two chunks is
    // therefore never joined: "x\" followed by "ny" stays as it is.
    if (chunk[i] == '\\' && i + 1 < chunk.size() && chunk[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += chunk[i];
    }
  }
  return out;
}

bool tool_result_collapsed(std::string_view output) {
  const auto lines = split_lines(output);
  const bool diff =
      std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return is_diff_like(l); });
  return diff ? lines.size() > 20 : true;
}

namespace counts {
namespace {

std::size_t line_chars(const tui::Line& line) {
  std::size_t n = 0;
  for (const auto& s : line.spans) n += text::char_count(s.content);
  return n;
}

// Needs w > 0. Rounds up: 10 characters at width 4 give (10 + 3) / 4 = 3 rows. For n = 0 the
// result is 0, which is why rows() exists: an empty line still takes a row.
std::size_t ceil_div(std::size_t n, std::size_t w) { return (n + w - 1) / w; }
std::size_t rows(std::size_t n, std::size_t w) { return n == 0 ? 1 : ceil_div(n, w); }

// Empty text has no lines and gives 0, so an empty prompt is left with just the one row that
// cell_visual adds.
std::size_t text_rows(std::string_view text, std::size_t w) {
  std::size_t sum = 0;
  for (const auto& l : split_lines(text)) sum += rows(text::char_count(l), w);
  return sum;
}

}  // namespace

bool is_blank_line(const tui::Line& line) {
  return std::all_of(line.spans.begin(), line.spans.end(),
                     [](const tui::Span& s) { return text::is_ws_only(s.content); });
}

std::span<const tui::Line> trimmed(std::span<const tui::Line> lines) {
  // b and e bound a half-open range, and e > b stops the second loop when all lines are blank. The
  // result is a view into the caller's lines, which must outlive it.
  std::size_t b = 0, e = lines.size();
  while (b < e && is_blank_line(lines[b])) ++b;
  while (e > b && is_blank_line(lines[e - 1])) --e;
  return lines.subspan(b, e - b);
}

std::size_t cell_visual(const HistoryCell& cell, std::uint16_t width) {
  // Keeps the divisor in ceil_div from being zero.
  const std::size_t w = std::max<std::size_t>(width, 1);
  return std::visit(
      [&](const auto& c) -> std::size_t {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Prompt> || std::is_same_v<T, ErrorRow>) {
          // "hello\nworld!" at width 5 gives 1 + 2 rows of text and one more, 4 in all.
          return text_rows(c.text, w) + 1;
        } else if constexpr (std::is_same_v<T, ModelResponse>) {
          const auto t = trimmed(c.lines);
          // A response that is blank throughout takes no rows at all, not even the extra one.
          if (t.empty()) return 0;
          std::size_t sum = 0;
          for (const auto& l : t) sum += rows(line_chars(l), w);
          return sum + 1;
        } else if constexpr (std::is_same_v<T, SystemInfo>) {
          const std::size_t n = text::char_count(c.text);
          // The text is measured as one run, line breaks included: "ab\ncd" is 5 characters, so 1
          // + 1 rows at width 80. Empty text needs its own case because ceil_div would give 0.
          return n == 0 ? 2 : ceil_div(n, w) + 1;
        } else if constexpr (std::is_same_v<T, CommandRun>) {
          return rows(text::char_count(c.command) + 2, w) + text_rows(c.output, w) + 1;
        } else if constexpr (std::is_same_v<T, ToolResult>) {
          // A collapsed result with a command has a fixed header of 2 rows at any width. Without a
          // command the header wraps: "read" and "x" make 4 + 1 + 4 = 9 characters, 3 rows at
          // width 4.
          const std::size_t header =
              c.command.empty()
                  ? ceil_div(text::char_count(c.name) + text::char_count(c.detail) + 4, w)
                  : (c.collapsed ? 2 : ceil_div(text::char_count(c.command) + 8, w) + 1);
          if (c.collapsed) return header + 1;
          std::size_t sum = header;
          // The 2 added characters make an empty output line count as one row, so plain ceil_div
          // is enough here.
          for (const auto& l : split_lines(c.output)) sum += ceil_div(text::char_count(l) + 2, w);
          return sum + 1;
        } else {
          // Reached by QueuedRow, the one kind left. Another kind added to the variant would also
          // land here if it had a text member, and be counted with these 9 extra characters.
          return ceil_div(text::char_count(c.text) + 9, w) + 1;
        }
      },
      cell.kind);
}

std::size_t total_lines(std::span<const HistoryCell> cells) {
  std::size_t total = 0;
  for (const auto& cell : cells) {
    total += std::visit(
        [](const auto& c) -> std::size_t {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, Prompt> || std::is_same_v<T, ErrorRow>) {
            return split_lines(c.text).size() + 1;
          } else if constexpr (std::is_same_v<T, ModelResponse>) {
            const auto t = trimmed(c.lines);
            return t.empty() ? 0 : t.size() + 1;
          } else if constexpr (std::is_same_v<T, SystemInfo>) {
            return 2;
          } else if constexpr (std::is_same_v<T, CommandRun>) {
            return split_lines(c.output).size() + 2;
          } else if constexpr (std::is_same_v<T, ToolResult>) {
            return c.collapsed ? 2 : split_lines(c.output).size() + 2;
          } else {
            // Empty queued text has no lines but is still counted as one.
            return std::max<std::size_t>(split_lines(c.text).size(), 1) + 1;
          }
        },
        cell.kind);
  }
  return total;
}

std::size_t visual_line_count(std::span<const HistoryCell> cells, std::uint16_t width) {
  // Differs from cell_visual, which measures width 0 as one column: a SystemInfo of "abc" is 2
  // here and 4 there.
  if (width == 0) return total_lines(cells);
  std::size_t total = 0;
  for (const auto& c : cells) total += cell_visual(c, width);
  return total;
}

}  // namespace counts

namespace {

// Re-cuts the response's text from its last whole line on, so a chunk costs its own length.
void extend_lines(ModelResponse& m, std::size_t old_size) {
  // Bytes past whole_lines_end mean the last line was still open, so it is dropped and cut again
  // together with the new ones. For "ab" then "\ncd", old_size 2 is above 0: "ab" is popped,
  // re-cut as a whole line, whole_lines_end becomes 3 and "cd" is left open.
  if (old_size > m.whole_lines_end && !m.lines.empty()) m.lines.pop_back();
  std::string_view rest = std::string_view(m.text).substr(m.whole_lines_end);
  std::size_t pos = 0;
  while (true) {
    const auto nl = rest.find('\n', pos);
    if (nl == std::string_view::npos) break;
    std::string_view line = rest.substr(pos, nl - pos);
    // A "\r" at the end of an open line stays until its "\n" arrives; the re-cut then drops it.
    if (line.ends_with('\r')) line.remove_suffix(1);
    m.lines.emplace_back(std::string(line));
    pos = nl + 1;
  }
  // pos counts from the start of rest, hence the addition.
  m.whole_lines_end += pos;
  if (pos < rest.size()) m.lines.emplace_back(std::string(rest.substr(pos)));
}

void set_response_text(ModelResponse& m, std::string_view text) {
  ++m.text_gen;
  m.text.assign(text);
  m.lines = text_to_lines(text);
  const auto nl = text.rfind('\n');
  // "final\n" gives 6, with no open line; "final" gives 0, with all of it open.
  m.whole_lines_end = nl == std::string_view::npos ? 0 : nl + 1;
}

}  // namespace

void HistoryState::push(CellKind kind) {
  // Shared by all states, and atomic so that pushes on different threads still get distinct ids.
  // Relaxed order is enough, since nothing but uniqueness depends on the counter.
  static std::atomic<std::uint64_t> next_id{1};
  cells_.push_back(
      HistoryCell{std::move(kind), next_id.fetch_add(1, std::memory_order_relaxed), 0});
  note(cells_.size() - 1);
}

// The index comes from the cell's address, so the argument must be an element of cells_, not a
// copy.
void HistoryState::touch(HistoryCell& cell) {
  ++cell.rev;
  note(static_cast<std::size_t>(&cell - cells_.data()));
}

// Each call adds one version and one entry, so the versions in the log are consecutive;
// first_changed_since relies on this to tell whether the log reaches back far enough.
void HistoryState::note(std::size_t index) {
  constexpr std::size_t kKept = 512;
  ++version_;
  changes_.emplace_back(version_, index);
  if (changes_.size() > kKept) changes_.pop_front();
}

std::size_t HistoryState::first_changed_since(std::uint64_t version) const {
  if (version == version_) return cells_.size();
  // The log must still hold version + 1. After 600 changes on top of version 10, the 512 kept
  // entries run from 99 to 610, so the answer is 0: treat everything as changed.
  if (version > version_ || changes_.empty() || changes_.front().first > version + 1) return 0;
  // Starting at size() caps the result, since a logged index may lie past the end after removals.
  std::size_t low = cells_.size();
  for (auto it = changes_.rbegin(); it != changes_.rend() && it->first > version; ++it)
    low = std::min(low, it->second);
  return low;
}

void HistoryState::add_prompt(std::string text) { push(Prompt{std::move(text)}); }
void HistoryState::add_error(std::string text) { push(ErrorRow{std::move(text)}); }
void HistoryState::add_system_info(std::string text) { push(SystemInfo{std::move(text)}); }
void HistoryState::add_notice(std::string text) { push(SystemInfo{std::move(text), true}); }
void HistoryState::add_command_run(std::string command, std::string output) {
  push(CommandRun{std::move(command), std::move(output)});
}
void HistoryState::add_queued_row(std::string text) { push(QueuedRow{std::move(text)}); }

void HistoryState::add_tool_result(std::string name, std::string detail, std::string output,
                                   bool is_error, std::string command) {
  ToolResult r{std::move(name), std::move(detail), std::move(output),
               std::nullopt,    is_error,          false};
  r.command = std::move(command);
  const bool shell = !r.command.empty() || r.name == "bash";
  // Lines that begin with "-" or "+" (a listing's modes, a list of points) are no diff: only a
  // hunk the zone parser reads makes the output one.
  auto zone = shell ? DiffZone{} : DiffZone::parse(split_lines(r.output));
  if (!zone.hunks.empty()) r.diff = std::move(zone);
  // Without a parsed hunk the result starts collapsed however short it is. A three-line hunk from
  // "edit" starts open; the same text from "bash" does not.
  r.collapsed = r.diff ? tool_result_collapsed(r.output) : true;
  push(std::move(r));
}

void HistoryState::add_model_delta(std::string_view chunk) {
  const std::string piece = unescape_model_text(chunk);
  if (!cells_.empty()) {
    auto& last = cells_.back();
    // Only the last cell is looked at, so any cell appended in between ends the streaming into a
    // response even if it was never marked finished.
    if (auto* m = std::get_if<ModelResponse>(&last.kind); m && !m->finished) {
      // Taken before the append, because extend_lines has to know whether the old text ended in an
      // open line.
      const std::size_t old = m->text.size();
      m->text += piece;
      extend_lines(*m, old);
      touch(last);
      return;
    }
  }
  ModelResponse m;
  m.text = piece;
  extend_lines(m, 0);
  push(std::move(m));
}

bool HistoryState::last_response_is_empty() const {
  if (cells_.empty()) return false;
  const auto* m = cells_.back().get_if<ModelResponse>();
  if (m == nullptr) return false;
  return std::all_of(m->lines.begin(), m->lines.end(), counts::is_blank_line);
}

// Joins the cut lines, so a final line break and any "\r" before a break are lost: "a\r\nb\n"
// gives "a\nb". An empty response gives an empty string, not nullopt.
std::optional<std::string> HistoryState::last_model_response_plain() const {
  if (cells_.empty()) return std::nullopt;
  const auto* m = cells_.back().get_if<ModelResponse>();
  if (m == nullptr) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < m->lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += m->lines[i].text();
  }
  return out;
}

void HistoryState::replace_last_model_response(std::string_view text) {
  if (cells_.empty()) return;
  auto* m = std::get_if<ModelResponse>(&cells_.back().kind);
  if (m == nullptr) return;
  set_response_text(*m, text);
  // Makes the next delta start a new cell instead of extending the replacement.
  m->finished = true;
  touch(cells_.back());
}

bool HistoryState::finish_last_model_response() {
  if (cells_.empty()) return false;
  auto* m = std::get_if<ModelResponse>(&cells_.back().kind);
  if (m == nullptr) return false;
  // Finishing twice returns true both times but bumps the revision once, so caches keyed on it
  // stay valid.
  if (!m->finished) {
    m->finished = true;
    touch(cells_.back());
  }
  return true;
}

DiffZone* HistoryState::last_diff_zone_mut() {
  for (auto it = cells_.rbegin(); it != cells_.rend(); ++it) {
    if (auto* r = std::get_if<ToolResult>(&it->kind); r && r->diff) {
      // Recorded before the caller writes through the pointer. The pointer leads into cells_, so
      // it must not be kept across calls that add or remove cells, and later writes through it go
      // unrecorded.
      touch(*it);
      return &*r->diff;
    }
  }
  return nullptr;
}

bool HistoryState::toggle_last_tool_collapsed() {
  for (auto it = cells_.rbegin(); it != cells_.rend(); ++it) {
    if (auto* r = std::get_if<ToolResult>(&it->kind)) {
      r->collapsed = !r->collapsed;
      touch(*it);
      return true;
    }
  }
  return false;
}

HistoryCell* HistoryState::cell_mut(std::size_t index) {
  if (index >= cells_.size()) return nullptr;
  // Counts as a change even if the caller alters nothing. Fetch the pointer anew for each change.
  touch(cells_[index]);
  return &cells_[index];
}

void HistoryState::clear_queued_rows() {
  const auto first = std::find_if(cells_.begin(), cells_.end(),
                                  [](const HistoryCell& c) { return c.is<QueuedRow>(); });
  if (first == cells_.end()) return;
  // Found before the erase: it is the lowest index affected, and one log entry there covers every
  // later cell that shifts down.
  const auto at = static_cast<std::size_t>(first - cells_.begin());
  std::erase_if(cells_, [](const HistoryCell& c) { return c.is<QueuedRow>(); });
  note(at);
}

void HistoryState::pop_last_queued_row() {
  for (auto it = cells_.rbegin(); it != cells_.rend(); ++it) {
    if (it->is<QueuedRow>()) {
      // A reverse iterator's base() is one past its element, so stepping once more first gives the
      // forward iterator to the same cell.
      const auto pos = std::next(it).base();
      const auto at = static_cast<std::size_t>(pos - cells_.begin());
      cells_.erase(pos);
      note(at);
      return;
    }
  }
}

void HistoryState::pop_first_queued_row() {
  const auto it = std::find_if(cells_.begin(), cells_.end(),
                               [](const HistoryCell& c) { return c.is<QueuedRow>(); });
  if (it != cells_.end()) {
    const auto at = static_cast<std::size_t>(it - cells_.begin());
    cells_.erase(it);
    note(at);
  }
}

void HistoryState::truncate_to_prompt_turns(std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    if (!cells_[i].is<Prompt>()) continue;
    // Tested before counting, so n = 0 cuts at the first prompt and keeps what came before it.
    // With tip, p0, p1 and q2, n = 1 leaves tip and p0.
    if (seen == n) {
      cells_.erase(cells_.begin() + static_cast<std::ptrdiff_t>(i), cells_.end());
      note(i);
      return;
    }
    ++seen;
  }
}

void HistoryState::clear() {
  // Nothing is removed, so the version stays as it is.
  if (cells_.empty()) return;
  cells_.clear();
  note(0);
}

std::size_t HistoryState::cell_visual(std::size_t index, std::uint16_t width) const {
  return index < cells_.size() ? counts::cell_visual(cells_[index], width) : 0;
}

}  // namespace vesk::repl
