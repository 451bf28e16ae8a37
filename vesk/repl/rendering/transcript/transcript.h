// Transcript cells as styled lines: one renderer per kind, blank edges trimmed, one empty line
// after each cell that shows anything. `TranscriptCache` keeps each cell's lines by its id and
// revision, so a frame re-renders only what changed and equals a full rebuild.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vesk/repl/state/history.h"
#include "vesk/tui/text.h"

namespace vesk::repl::transcript {

// No spans, or every span empty after trimming Unicode white space.
bool is_blank(const tui::Line& line);
// Removes blank lines at both ends.
void trim_edges(std::vector<tui::Line>& lines);
// The cell's lines before trimming; `raw` shows answers unformatted. `width` is the pane's, for
// the rows that are cut to it rather than wrapped (0: none are cut).
std::vector<tui::Line> render_cell(const HistoryCell& cell, bool raw, std::uint16_t width = 0);
// Every cell rendered and trimmed, each non-empty result followed by one empty line.
std::vector<tui::Line> build_transcript(std::span<const HistoryCell> cells, bool raw);

// Renderers of the simple kinds.
std::vector<tui::Line> render_prompt(std::string_view text);
tui::Line render_error(std::string_view text);
tui::Line render_system_info(std::string_view text);
// A notice of the session about the turn (an interrupt), in the theme's notice colour.
tui::Line render_notice_row(std::string_view text);
std::vector<tui::Line> render_command_run(std::string_view command, std::string_view output);
tui::Line render_queued(std::string_view text);

// Rendered lines kept between frames, per cell by its id and revision and the render mode, and
// the joined transcript. A frame re-renders only the cells that changed, from the first changed
// one on, and a growing answer only from its last kept line (markdown goes line by line with
// the fence flag carried). The result always equals build_transcript of the same cells.
class TranscriptCache {
 public:
  // The whole transcript; valid until the next call.
  const std::vector<tui::Line>& build(std::span<const HistoryCell> cells, bool raw);
  // The same, skipping the comparison of cells the state reports unchanged since the last call.
  const std::vector<tui::Line>& build(const HistoryState& history, bool raw);
  // The trimmed lines of one cell (empty when it shows nothing); valid until the next call.
  std::span<const tui::Line> cell_lines(const HistoryCell& cell, bool raw);
  void clear();
  // Cells whose lines are kept.
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::uint64_t rev = 0;
    bool raw = false;
    std::vector<tui::Line> rendered;  // before trimming
    std::size_t trim_begin = 0;
    std::size_t trim_end = 0;
    // Answers: source lines rendered, the fence flag before the last of them, and the text's
    // generation they came from.
    std::size_t source_lines = 0;
    bool in_code_before_last = false;
    std::uint64_t text_gen = 0;
    bool resumable = false;
    // Leading rendered lines the last refresh left as they were.
    std::size_t kept = 0;
  };
  struct Slot {
    std::uint64_t id = 0;
    std::uint64_t rev = 0;
    std::size_t start = 0;       // in out_
    std::size_t count = 0;       // lines in out_, the separating empty line included
    std::size_t trim_begin = 0;  // the entry's trim range when it was joined
    std::size_t trim_end = 0;
  };
  // Appends the cell's trimmed lines from `skip` on, and its separator.
  void append(const HistoryCell& cell, const Entry& e, std::size_t start, std::size_t skip);
  Entry& refresh(const HistoryCell& cell, bool raw);
  const std::vector<tui::Line>& build_from(std::span<const HistoryCell> cells, bool raw,
                                           std::size_t unchanged);

  std::unordered_map<std::uint64_t, Entry> entries_;
  std::vector<Slot> slots_;
  std::vector<tui::Line> out_;
  bool out_raw_ = false;
  const HistoryState* seen_state_ = nullptr;
  std::uint64_t seen_version_ = 0;
};

}  // namespace vesk::repl::transcript
