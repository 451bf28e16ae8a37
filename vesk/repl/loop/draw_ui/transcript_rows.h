// The transcript viewport's measure: every cell's lines wrapped at the pane's width by the same
// routine that draws them, counted once per cell and width and kept until the cell changes, so
// the scroll range matches the rows actually drawn and only the visible rows are laid out.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vesk/tui/text.h"

namespace vesk::repl::loop::draw_ui::transcript {

struct CellKey {
  std::uint64_t id = 0;   // unique per cell
  std::uint64_t rev = 0;  // changes whenever what the cell's rendering reads changes
  bool operator==(const CellKey&) const = default;
};

// What the viewport needs of the transcript's cells.
class CellSource {
 public:
  virtual ~CellSource() = default;
  virtual std::size_t size() const = 0;
  virtual CellKey key(std::size_t i) const = 0;
  // The cell's lines as the transcript shows them, blank edges trimmed.
  // `width`: the pane's, for rows cut to it.
  virtual std::vector<tui::Line> lines(std::size_t i, bool raw, std::uint16_t width) const = 0;
  // An answer renders line by line: `gen` changes when its text is replaced rather than
  // extended, so while it stays the same every line but the last one kept is unchanged and a
  // growing answer is rendered again from its last kept line only. None for other cells.
  struct Answer {
    std::uint64_t gen = 0;
    std::size_t count = 0;  // source lines
  };
  virtual std::optional<Answer> answer(std::size_t, bool) const { return std::nullopt; }
  // Line `j` of answer cell `i`, given the code-block flag before it (updated).
  virtual tui::Line answer_line(std::size_t i, std::size_t j, bool raw, bool& in_code) const {
    (void)i, (void)j, (void)raw, (void)in_code;
    return {};
  }
  virtual bool line_blank(const tui::Line& line) const;
  // A value that changes with any change to the cells (none: every measure checks each cell).
  virtual std::optional<std::array<std::uint64_t, 4>> stamp() const { return std::nullopt; }
};

// Rows of one line wrapped to `width` the way the transcript paragraph wraps it.
std::size_t wrapped_rows(const tui::Line& line, std::uint16_t width);

class RowCache {
 public:
  // Brings the counts up to date for the cells of `src` at `width`; returns the total rows.
  std::size_t measure(const CellSource& src, bool raw, std::uint16_t width);
  std::size_t total() const { return ends_.empty() ? 0 : ends_.back(); }

  struct Window {
    std::vector<tui::Line> lines;  // from the line holding the first visible row
    std::uint16_t skip = 0;        // rows of the first line above the window
  };
  // The lines covering rows [offset, offset + height) of the last measure.
  Window window(std::size_t offset, std::size_t height) const;

  // How many lines were wrapped by the last measure (for tests of the caching).
  std::size_t last_wrapped() const { return wrapped_; }

 private:
  struct Entry {
    CellKey key;
    bool valid = false;
    std::vector<tui::Line> lines;
    std::vector<std::uint32_t> rows;
    // Trimmed range of `lines` and the rows it takes, the separator row included.
    std::size_t lo = 0, hi = 0;
    std::size_t total = 0;
    // Answer cells: the text generation rendered and the code flag after each line.
    bool incremental = false;
    std::uint64_t gen = 0;
    std::vector<char> code_after;
  };

  void rebuild(Entry& e, const CellSource& src, std::size_t i, bool raw);
  void update_answer(Entry& e, const CellSource& src, std::size_t i, bool raw,
                     const CellSource::Answer& a);
  void finish(Entry& e, const CellSource& src);

  std::vector<Entry> entries_;
  std::vector<std::size_t> ends_;  // cumulative rows after each cell
  std::uint16_t width_ = 0;
  bool raw_ = false;
  std::optional<std::array<std::uint64_t, 4>> stamp_;
  std::size_t wrapped_ = 0;
};

}  // namespace vesk::repl::loop::draw_ui::transcript
