/*
 * Turns styled spans into PDF drawing operators, with y as the cursor that sinks from the top of
 * the page. A paragraph has its tabs expanded, is cut into words and gathered into lines by
 * measured width, and each full line goes to emit_line. Whatever is drawn asks room for its height
 * first, since that may open a new page and reset y, then appends to the current page and lowers
 * y.
 */
#include "vesk/present/export_pdf/layout.h"

#include <fmt/format.h>

#include <algorithm>

#include "vesk/present/export_pdf/fonts.h"

namespace vesk::present::export_pdf {
namespace {

// Words end after each space and keep it; the last piece is a word when not empty.
void cut_words(const Span& span, std::vector<Span>& out) {
  std::size_t start = 0;
  while (start < span.text.size()) {
    const std::size_t sp = span.text.find(' ', start);
    // A run of spaces yields words of a single space: "ab  c" becomes "ab ", " " and "c". Joined
    // again, the words give back the text exactly.
    const std::size_t end = sp == std::string::npos ? span.text.size() : sp + 1;
    Span w = span;
    w.text = span.text.substr(start, end - start);
    out.push_back(std::move(w));
    start = end;
  }
}

// The kept space counts, so a word can move to the next line although its letters alone would have
// fitted.
double width_of(const Span& w) { return text_width(w.text, w.font, w.size); }

// Length in bytes of the longest run of whole characters from the front that the column
// holds; at least one character.
std::size_t fitting_prefix(const Span& w) {
  double sum = 0;
  std::size_t i = 0;
  while (i < w.text.size()) {
    std::size_t next = i;
    const char32_t cp = next_char(w.text, next);
    // Advances are in thousandths of the font size, taken for the byte that escape will write, so
    // a character shown as "?" is measured as "?". An "a" of 556 at 9 points is 5.004 wide.
    const double adv = advance(w.font, win_ansi_byte(cp)) * static_cast<double>(w.size) / 1000.0;
    // The first character is accepted whatever its width; otherwise the cutting loop in para would
    // make no progress and never end.
    if (i > 0 && sum + adv > kColumn) break;
    sum += adv;
    i = next;
  }
  return i;
}

// The fonts have no glyph for a tab: each one becomes the spaces up to the next multiple of 8
// columns, counted in characters from the start of the paragraph across its spans.
std::vector<Span> expand_tabs(const std::vector<Span>& spans) {
  std::vector<Span> out = spans;
  std::size_t column = 0;
  for (Span& s : out) {
    if (s.text.find('\t') == std::string::npos) {
      // UTF-8 continuation bytes are not counted, so a two-byte "é" moves the column by one.
      for (unsigned char c : s.text) column += (c & 0xC0) != 0x80;
      continue;
    }
    std::string text;
    text.reserve(s.text.size() + 8);
    for (unsigned char c : s.text) {
      if (c == '\t') {
        // Gives 1 to 8 spaces: 6 at column 2, and a full 8 at column 8.
        const std::size_t n = 8 - column % 8;
        text.append(n, ' ');
        column += n;
        continue;
      }
      text.push_back(static_cast<char>(c));
      column += (c & 0xC0) != 0x80;
    }
    s.text = std::move(text);
  }
  return out;
}

}  // namespace

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = next_char(text, i);
    // Tests the decoded character, not the byte, and next_char has already moved i past it.
    if (cp == '(' || cp == ')' || cp == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(win_ansi_byte(cp)));
  }
  return out;
}

// One page exists from the start because page() takes the last element and needs a non-empty list.
Layout::Layout() : pages(1) {}

void Layout::room(float height) {
  // Ending exactly on the margin still fits: from 60, a height of 12 stays. Something taller than
  // a whole page gets one fresh page and no second check.
  if (y - height < kMargin) {
    pages.emplace_back();
    y = kTop;
  }
}

void Layout::gap(float height) {
  room(height);
  y -= height;
}

void Layout::para(const std::vector<Span>& given) {
  const std::vector<Span> spans = expand_tabs(given);
  float largest = 0;
  for (const Span& s : spans) largest = std::max(largest, s.size);
  // Size 8 would give 10.8 and is raised to 12; size 15 gives 20.25.
  const float line_height = std::max(12.0f, 1.35f * largest);
  std::vector<Span> words;
  for (const Span& s : spans) cut_words(s, words);
  std::vector<Span> line;
  double sum = 0;
  for (Span& w : words) {
    double width = width_of(w);
    if (width > kColumn) {
      // The words already waiting come before the long one, so they must be placed first.
      if (!line.empty()) {
        emit_line(line, line_height);
        line.clear();
      }
      sum = 0;
      // Cuts off full lines until the rest fits; the rest then joins the normal flow and later
      // words may follow it. At 9 points, 111 letters "a" give a line of 99 and a rest of 12.
      while (width > kColumn) {
        const std::size_t n = fitting_prefix(w);
        Span piece = w;
        piece.text = w.text.substr(0, n);
        emit_line({piece}, line_height);
        w.text.erase(0, n);
        width = width_of(w);
      }
      if (w.text.empty()) continue;
    }
    if (sum + width > kColumn && !line.empty()) {
      emit_line(line, line_height);
      line.clear();
      sum = 0;
    }
    line.push_back(std::move(w));
    sum += width;
  }
  if (!line.empty()) emit_line(line, line_height);
}

void Layout::emit_line(const std::vector<Span>& words, float line_height) {
  room(line_height);
  // The baseline lies 0.8 of the line height below y. The position is set once, and each Tj
  // carries on where the last one ended.
  std::string ops = fmt::format("BT 1 0 0 1 {:.1f} {:.1f} Tm\n", kMargin, y - 0.8f * line_height);
  for (std::size_t i = 0; i < words.size();) {
    const Span& first = words[i];
    std::string run;
    std::size_t j = i;
    // Neighbouring words of the same size, colour and font are joined into one run.
    for (; j < words.size() && words[j].size == first.size && words[j].colour == first.colour &&
           words[j].font == first.font;
         ++j)
      run += words[j].text;
    ops += fmt::format("{} {:.1f} Tf {:.3f} {:.3f} {:.3f} rg ({}) Tj\n", face(first.font).resource,
                       first.size, first.colour[0], first.colour[1], first.colour[2], escape(run));
    i = j;
  }
  ops += "ET\n";
  page().ops += ops;
  y -= line_height;
}

void Layout::image(std::size_t index, std::uint32_t width, std::uint32_t height) {
  float w = static_cast<float>(width);
  float h = static_cast<float>(height);
  // From 500 pixels the image is shrunk to the column of 499 points; narrower ones keep a point
  // per pixel.
  if (width >= 500) {
    w = kColumn;
    h = static_cast<float>(height) * kColumn / static_cast<float>(width);
  }
  // Both sides shrink by the same factor: 100 x 2000 becomes 37.3 x 746.
  if (h > kMaxImageHeight) {
    w = w * kMaxImageHeight / h;
    h = kMaxImageHeight;
  }
  room(h + kImageGap);
  // The image fills a unit square, so the matrix holds its size and its lower left corner, y - h.
  page().ops +=
      fmt::format("q {:.1f} 0 0 {:.1f} {:.1f} {:.1f} cm /Im{} Do Q\n", w, h, kMargin, y - h, index);
  page().images.push_back(index);
  y -= h + kImageGap;
}

void Layout::rule() {
  room(6);
  // The grey stays set on the page, which does no harm to text because each run sets its own
  // colour.
  page().ops +=
      fmt::format("0.75 0.75 0.75 rg {:.1f} {:.1f} {:.1f} 0.6 re f\n", kMargin, y - 3, kColumn);
  y -= 6;
}

}  // namespace vesk::present::export_pdf
