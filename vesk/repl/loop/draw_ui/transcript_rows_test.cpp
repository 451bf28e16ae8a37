// The viewport's cached row counts equal a full layout of the whole transcript, and only
// changed cells (or the changed tail of an answer) are wrapped again.
#include "vesk/repl/loop/draw_ui/transcript_rows.h"

#include <gtest/gtest.h>

#include <random>

#include "vesk/tui/buffer_dump_test.h"
#include "vesk/tui/paragraph.h"

namespace vesk::repl::loop::draw_ui::transcript {
namespace {

// Cells of plain lines; "answer" cells go through a toy line renderer with a code flag.
struct FakeCell {
  std::vector<std::string> lines;
  bool answer = false;
  std::uint64_t id, rev = 0, gen = 0;
};

class FakeSource : public CellSource {
 public:
  std::vector<FakeCell> cells;
  std::size_t size() const override { return cells.size(); }
  CellKey key(std::size_t i) const override { return {cells[i].id, cells[i].rev}; }
  std::vector<tui::Line> lines(std::size_t i, bool raw, std::uint16_t) const override {
    std::vector<tui::Line> out;
    if (cells[i].answer && !raw) {
      bool code = false;
      std::string text;
      for (std::size_t k = 0; k < cells[i].lines.size(); ++k)
        text += (k ? "\n" : "") + cells[i].lines[k];
      // The whole-text form: cut at "\n", no line after a final break.
      std::size_t start = 0;
      while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string l = text.substr(start, nl == text.npos ? text.npos : nl - start);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        out.push_back(answer_line(l, code));
        if (nl == text.npos) break;
        start = nl + 1;
      }
    } else {
      for (const std::string& l : cells[i].lines) out.emplace_back(l);
    }
    std::size_t hi = out.size(), lo = 0;
    while (hi > 0 && line_blank(out[hi - 1])) --hi;
    while (lo < hi && line_blank(out[lo])) ++lo;
    return std::vector<tui::Line>(out.begin() + lo, out.begin() + hi);
  }
  std::optional<Answer> answer(std::size_t i, bool raw) const override {
    if (!cells[i].answer || raw) return std::nullopt;
    std::size_t n = cells[i].lines.size();
    if (n > 0 && cells[i].lines[n - 1].empty()) --n;  // a final line break
    return Answer{cells[i].gen, n};
  }
  tui::Line answer_line(std::size_t i, std::size_t j, bool, bool& in_code) const override {
    std::string l = cells[i].lines[j];
    if (!l.empty() && l.back() == '\r') l.pop_back();
    return answer_line(l, in_code);
  }
  static tui::Line answer_line(const std::string& line, bool& in_code) {
    if (line.rfind("```", 0) == 0) {
      in_code = !in_code;
      return tui::Line(tui::Span(line, tui::fg(tui::Color::DarkGray)));
    }
    if (in_code) return tui::Line(tui::Span(line, tui::fg(tui::Color::Green)));
    if (line.rfind("- ", 0) == 0)
      return tui::Line(std::vector<tui::Span>{{"• ", tui::fg(tui::Color::Cyan)}, {line.substr(2)}});
    return tui::Line(line);
  }
  std::optional<std::array<std::uint64_t, 4>> stamp() const override { return stamp_value; }
  std::optional<std::array<std::uint64_t, 4>> stamp_value;
  // Everything as one text, the way a full rebuild lays it out.
  tui::Text all(bool raw) const {
    tui::Text t;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      auto ls = lines(i, raw, 0);
      if (ls.empty()) continue;
      for (auto& l : ls) t.lines.push_back(std::move(l));
      t.lines.emplace_back(std::vector<tui::Span>{tui::Span("")});
    }
    return t;
  }
};

std::string random_text(std::mt19937& rng) {
  static const char* words[] = {
      "the", "tail",   "never", "hidden", "漢字", "x", "supercalifragilistic",
      "  ",  "`code`", "**b**", "\r"};
  std::string s;
  int n = int(rng() % 30);
  for (int i = 0; i < n; ++i) s += std::string(words[rng() % 11]) + (rng() % 4 ? " " : "");
  return s;
}

// The window drawn by a paragraph equals the same rows of the whole transcript.
void expect_window_matches(const RowCache& cache, const FakeSource& src, std::uint16_t w,
                           std::uint16_t h, std::size_t offset) {
  tui::Buffer full(tui::Rect{0, 0, w, h}), part(tui::Rect{0, 0, w, h});
  tui::Paragraph(src.all(false))
      .with_wrap({true})
      .with_scroll(std::uint16_t(offset))
      .render(full.area(), full);
  auto win = cache.window(offset, h);
  tui::Paragraph(tui::Text(win.lines))
      .with_wrap({true})
      .with_scroll(win.skip)
      .render(part.area(), part);
  ASSERT_EQ(tui::testing::dump(part), tui::testing::dump(full)) << "offset " << offset;
}

TEST(RowCache, CountsEqualTheDrawnRowsAtRandomWidths) {
  std::mt19937 rng(7);
  FakeSource src;
  for (std::uint64_t i = 0; i < 30; ++i) {
    FakeCell c{{}, i % 3 == 0, i + 1};
    int n = int(rng() % 6);
    for (int k = 0; k < n; ++k) c.lines.push_back(k % 4 == 3 ? "```" : random_text(rng));
    if (i % 5 == 0) c.lines.push_back("");
    src.cells.push_back(c);
  }
  RowCache cache;
  for (int round = 0; round < 40; ++round) {
    const std::uint16_t w = std::uint16_t(1 + rng() % 120);
    const std::size_t total = cache.measure(src, false, w);
    ASSERT_EQ(total, tui::Paragraph(src.all(false)).with_wrap({true}).line_count(w)) << w;
    for (std::size_t off : {std::size_t(0), total / 2, total > 7 ? total - 7 : 0})
      expect_window_matches(cache, src, w, 7, off);
  }
}

TEST(RowCache, OnlyChangedCellsAreWrappedAgain) {
  FakeSource src;
  for (std::uint64_t i = 0; i < 100; ++i) src.cells.push_back({{"line a", "line b"}, false, i + 1});
  src.cells.push_back({{"start", "```"}, true, 1000});
  RowCache cache;
  cache.measure(src, false, 40);
  EXPECT_EQ(cache.last_wrapped(), 202u);
  cache.measure(src, false, 40);
  EXPECT_EQ(cache.last_wrapped(), 0u);
  src.cells[50].lines.push_back("line c");
  src.cells[50].rev++;
  cache.measure(src, false, 40);
  EXPECT_EQ(cache.last_wrapped(), 3u);
  // The answer grows: only its changed last line and the new ones are rendered.
  for (int k = 0; k < 50; ++k) src.cells.back().lines.push_back("in code " + std::to_string(k));
  src.cells.back().rev++;
  cache.measure(src, false, 40);
  EXPECT_EQ(cache.last_wrapped(), 51u);  // the last kept line again, and the new ones
  src.cells.back().lines.back() += " more";
  src.cells.back().lines.push_back("```");
  src.cells.back().lines.push_back("- after");
  src.cells.back().rev++;
  const std::size_t total = cache.measure(src, false, 40);
  EXPECT_EQ(cache.last_wrapped(), 3u);
  EXPECT_EQ(total, tui::Paragraph(src.all(false)).with_wrap({true}).line_count(40));
  expect_window_matches(cache, src, 40, 10, total - 10);
  // A replaced text starts over.
  src.cells.back().lines = {"new", "text"};
  src.cells.back().gen++;
  src.cells.back().rev++;
  EXPECT_EQ(cache.measure(src, false, 40),
            tui::Paragraph(src.all(false)).with_wrap({true}).line_count(40));
  EXPECT_EQ(cache.last_wrapped(), 2u);
  // A new width wraps everything once.
  cache.measure(src, false, 41);
  EXPECT_EQ(cache.last_wrapped(), 203u);
}

TEST(RowCache, AnUnchangedStampSkipsTheCellScan) {
  FakeSource src;
  src.cells.push_back({{"one"}, false, 1});
  src.stamp_value = std::array<std::uint64_t, 4>{1, 1, 1, 1};
  RowCache cache;
  EXPECT_EQ(cache.measure(src, false, 40), 2u);
  // A change the stamp does not show is not looked for...
  src.cells[0].lines.push_back("two");
  src.cells[0].rev++;
  EXPECT_EQ(cache.measure(src, false, 40), 2u);
  // ...and one it shows is.
  src.stamp_value = std::array<std::uint64_t, 4>{2, 1, 1, 1};
  EXPECT_EQ(cache.measure(src, false, 40), 3u);
  EXPECT_EQ(cache.last_wrapped(), 2u);
  EXPECT_EQ(cache.measure(src, false, 20), 3u);  // another width measures afresh
}

}  // namespace
}  // namespace vesk::repl::loop::draw_ui::transcript
