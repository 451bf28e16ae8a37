// Wrapping, scrolling and alignment of paragraphs.
#include "vesk/tui/paragraph.h"

#include "vesk/tui/measure.h"

namespace vesk::tui {
namespace detail {

// Turns styled lines into rows of graphemes and paints the part of them that the scroll position
// and the area leave visible. Styles are settled while rows are built, with the text's lowest,
// then the line's, then the span's. Counting and drawing share the same row layout, so a scroll
// position worked out from the count agrees with what is drawn at that width.
static std::vector<StyledGrapheme> flatten(const Line& line) {
  std::vector<StyledGrapheme> out;
  for (const Span& s : line.spans) {
    Style st = line.style.patch(s.style);
    for (Grapheme& g : graphemes(s.content)) out.push_back({std::move(g.symbol), g.width, st});
  }
  return out;
}

// Fills rows greedily, word by word. At width 7, "one two three" gives "one two" and "three";
// without trim the second row is " three".
std::vector<std::vector<StyledGrapheme>> wrap_line(const Line& line, std::uint16_t width,
                                                   bool trim) {
  std::vector<std::vector<StyledGrapheme>> rows;
  std::vector<StyledGrapheme> gs = flatten(line);
  std::vector<StyledGrapheme> row;
  int row_w = 0;
  std::vector<StyledGrapheme> blanks;  // blanks seen since the last word
  int blanks_w = 0;
  auto push_row = [&]() {
    rows.push_back(std::move(row));
    row.clear();
    row_w = 0;
  };
  auto place_blanks = [&]() {
    // Blanks past the row's end are dropped: they fall at the break.
    for (auto& b : blanks) {
      if (row_w + b.width > width) break;
      row_w += b.width;
      row.push_back(std::move(b));
    }
    blanks.clear();
    blanks_w = 0;
  };
  std::size_t i = 0;
  while (i < gs.size()) {
    // Blanks are held back until the next word shows whether they stay in this row or fall at a
    // break.
    if (gs[i].blank()) {
      blanks_w += gs[i].width;
      blanks.push_back(std::move(gs[i++]));
      continue;
    }
    // The branches below that only end a row leave `i` alone, so the same word is measured again.
    // Each of them empties the row or uses up the blanks, which keeps the loop moving.
    std::size_t j = i;
    int word_w = 0;
    while (j < gs.size() && !gs[j].blank()) word_w += gs[j++].width;
    if (row_w + blanks_w + word_w <= width) {
      place_blanks();
      for (std::size_t k = i; k < j; ++k) row.push_back(std::move(gs[k]));
      row_w += word_w;
      i = j;
      continue;
    }
    if (row_w == 0 && blanks_w > 0 && word_w <= width) {
      // Untrimmed blanks that leave no room for the word make a row of their own.
      place_blanks();
      push_row();
      continue;
    }
    if (row_w > 0) {
      // The word goes to the next row; the blanks before it go with it unless trimmed.
      push_row();
      if (trim) {
        blanks.clear();
        blanks_w = 0;
      }
      continue;
    }
    // A word wider than a whole row is broken where the row ends.
    place_blanks();
    // At width 4, a word of ten narrow letters gives rows of 4, 4 and 2. The last piece stays
    // open, so later words can follow it in the same row.
    for (std::size_t k = i; k < j; ++k) {
      if (gs[k].width > width) continue;  // can never fit
      if (row_w + gs[k].width > width) push_row();
      row_w += gs[k].width;
      row.push_back(std::move(gs[k]));
    }
    i = j;
  }
  place_blanks();
  // An empty line still yields one empty row, so blank lines keep their height.
  if (!row.empty() || rows.empty()) push_row();
  return rows;
}

}  // namespace detail

namespace {

// Alignment is kept per row because a line may set its own, and all rows wrapped from it share
// that.
struct Row {
  std::vector<detail::StyledGrapheme> cells;
  Alignment alignment;
};

std::vector<Row> layout_rows(const Paragraph& p, std::uint16_t width) {
  std::vector<Row> rows;
  for (const Line& raw : p.text.lines) {
    Line line = raw;
    line.style = p.text.style.patch(raw.style);
    Alignment a = raw.alignment.value_or(p.alignment);
    if (p.wrap) {
      for (auto& r : detail::wrap_line(line, width, p.wrap->trim))
        rows.push_back({std::move(r), a});
    } else {
      std::vector<detail::StyledGrapheme> cells;
      for (const Span& s : line.spans) {
        Style st = line.style.patch(s.style);
        for (Grapheme& g : graphemes(s.content))
          cells.push_back({std::move(g.symbol), g.width, st});
      }
      rows.push_back({std::move(cells), a});
    }
  }
  return rows;
}

}  // namespace

std::size_t Paragraph::line_count(std::uint16_t width) const {
  // `width` is taken as it is, with nothing deducted for a block; render() wraps at the width
  // inside the block.
  if (width == 0) return 0;
  return layout_rows(*this, width).size();
}

void Paragraph::render(Rect area, Buffer& buf) const {
  area = area.intersection(buf.area());
  if (area.empty()) return;
  buf.set_style(area, style);
  Rect inner = area;
  if (block) {
    block->render(area, buf);
    inner = block->inner(area);
  }
  if (inner.empty()) return;
  std::vector<Row> rows = layout_rows(*this, inner.width);
  for (std::uint16_t r = 0; r < inner.height; ++r) {
    std::size_t idx = std::size_t(scroll_y) + r;
    // Scrolling past the end leaves the remaining rows with just the background and block drawn
    // above.
    if (idx >= rows.size()) break;
    const Row& row = rows[idx];
    // Horizontal scroll: drop whole graphemes until `scroll_x` columns are gone.
    std::size_t start = 0;
    if (!wrap) {
      // A wide grapheme is not split: a scroll of 1 over one of width 2 drops both columns.
      int skipped = 0;
      while (start < row.cells.size() && skipped < scroll_x) skipped += row.cells[start++].width;
    }
    int row_w = 0;
    std::size_t end = start;
    while (end < row.cells.size() && row_w + row.cells[end].width <= inner.width)
      row_w += row.cells[end++].width;
    // `row_w` counts just the graphemes that fit, so the offset is not negative. A row of 5
    // centred in 10 starts at 2, with the odd column left on the right.
    int offset = 0;
    if (row.alignment == Alignment::Center) offset = (inner.width - row_w) / 2;
    if (row.alignment == Alignment::Right) offset = inner.width - row_w;
    std::uint16_t x = std::uint16_t(inner.x + offset);
    std::uint16_t y = std::uint16_t(inner.y + r);
    for (std::size_t k = start; k < end; ++k) {
      buf.set_symbol(x, y, row.cells[k].symbol, row.cells[k].width, row.cells[k].style);
      x = std::uint16_t(x + row.cells[k].width);
    }
  }
}

}  // namespace vesk::tui
