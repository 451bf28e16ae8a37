// Cached per-cell row counts of the transcript.
#include "vesk/repl/loop/draw_ui/transcript_rows.h"

#include <algorithm>

#include "vesk/tui/paragraph.h"

namespace vesk::repl::loop::draw_ui::transcript {

namespace {
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

bool CellSource::line_blank(const tui::Line& line) const {
  for (const tui::Span& s : line.spans)
    for (unsigned char c : s.content)
      if (!is_space(c)) return false;
  return true;
}

// Counts at least one row, since an empty line still takes one on screen; width 0 is answered
// without wrapping.
std::size_t wrapped_rows(const tui::Line& line, std::uint16_t width) {
  if (width == 0) return 1;
  return std::max<std::size_t>(tui::detail::wrap_line(line, width, true).size(), 1);
}

// Marks the visible range without erasing the blank edges, since a growing answer resumes from the
// untrimmed lines. With rows {1, 2, 1} and blank outer lines, `lo` is 1, `hi` is 2 and `total` is
// 2 + 1 = 3; an all-blank cell gets 0.
void RowCache::finish(Entry& e, const CellSource& src) {
  std::size_t lo = 0, hi = e.lines.size();
  while (hi > lo && src.line_blank(e.lines[hi - 1])) --hi;
  while (lo < hi && src.line_blank(e.lines[lo])) ++lo;
  e.lo = lo;
  e.hi = hi;
  std::size_t t = 0;
  for (std::size_t k = lo; k < hi; ++k) t += e.rows[k];
  // A cell that shows anything is followed by one empty line.
  e.total = hi > lo ? t + 1 : 0;
}

void RowCache::update_answer(Entry& e, const CellSource& src, std::size_t i, bool raw,
                             const CellSource::Answer& a) {
  std::size_t k = 0;
  // The last kept line is rendered again because new text may have extended it: with 2 lines kept
  // and 52 now, `k` is 1 and 51 lines are wrapped. The flag stored after line `k - 1` restores the
  // code-block state at that point.
  if (e.incremental && e.gen == a.gen && !e.lines.empty())
    k = std::min(e.lines.size() - 1, a.count);
  e.incremental = true;
  e.gen = a.gen;
  e.lines.resize(k);
  e.rows.resize(k);
  e.code_after.resize(k);
  bool in_code = k == 0 ? false : e.code_after[k - 1] != 0;
  for (std::size_t j = k; j < a.count; ++j) {
    e.lines.push_back(src.answer_line(i, j, raw, in_code));
    e.code_after.push_back(in_code ? 1 : 0);
    e.rows.push_back(std::uint32_t(wrapped_rows(e.lines.back(), width_)));
    ++wrapped_;
  }
}

void RowCache::rebuild(Entry& e, const CellSource& src, std::size_t i, bool raw) {
  e.key = src.key(i);
  e.valid = true;
  if (const auto answer = src.answer(i, raw)) {
    update_answer(e, src, i, raw, *answer);
  } else {
    e.incremental = false;
    e.code_after.clear();
    e.lines = src.lines(i, raw, width_);
    e.rows.clear();
    for (const tui::Line& l : e.lines) e.rows.push_back(std::uint32_t(wrapped_rows(l, width_)));
    wrapped_ += e.lines.size();
  }
  finish(e, src);
}

std::size_t RowCache::measure(const CellSource& src, bool raw, std::uint16_t width) {
  wrapped_ = 0;
  if (width != width_ || raw != raw_) {
    entries_.clear();
    ends_.clear();
    stamp_.reset();
    width_ = width;
    raw_ = raw;
  }
  // Nothing changed since the last measure (the second one of a frame, or an idle redraw).
  const auto stamp = src.stamp();
  if (stamp && stamp_ && *stamp == *stamp_ && entries_.size() == src.size()) return total();
  stamp_ = stamp;
  const std::size_t n = src.size();
  entries_.resize(n);
  ends_.resize(n);
  std::size_t run = 0;
  for (std::size_t i = 0; i < n; ++i) {
    Entry& e = entries_[i];
    if (!e.valid || !(e.key == src.key(i))) {
      // An answer keeps its rendered lines across changes unless it is another cell.
      if (e.valid && e.key.id != src.key(i).id) e = Entry{};
      rebuild(e, src, i, raw);
    }
    run += e.total;
    ends_[i] = run;
  }
  return run;
}

RowCache::Window RowCache::window(std::size_t offset, std::size_t height) const {
  Window w;
  if (height == 0) return w;
  // Finds the first cell that ends past `offset`; an empty cell repeats the previous end and is
  // passed over. With ends {3, 5}, offset 3 picks cell 1, which starts at row 3, and an offset at
  // or past the total yields no lines.
  std::size_t c = std::size_t(std::upper_bound(ends_.begin(), ends_.end(), offset) - ends_.begin());
  std::size_t row = c == 0 ? 0 : ends_[c - 1];
  bool first = true;
  std::size_t collected = 0;  // rows at or below `offset` gathered so far
  for (; c < entries_.size() && collected < height; ++c) {
    const Entry& e = entries_[c];
    if (e.total == 0) continue;
    for (std::size_t k = e.lo; k <= e.hi && collected < height; ++k) {
      // Index `hi` stands for the separator, so `e.lines[hi]` is not read there: it may be past
      // the end.
      const bool separator = k == e.hi;
      const std::size_t r = separator ? 1 : e.rows[k];
      if (first && row + r <= offset) {
        row += r;
        continue;
      }
      if (first) {
        // A 4-row line starting at row 3 with offset 5 gives a skip of 2 and 2 rows collected.
        w.skip = std::uint16_t(offset - row);
        collected = r - w.skip;
        first = false;
      } else {
        collected += r;
      }
      w.lines.push_back(separator ? tui::Line(std::vector<tui::Span>{tui::Span("")}) : e.lines[k]);
    }
  }
  return w;
}

}  // namespace vesk::repl::loop::draw_ui::transcript
