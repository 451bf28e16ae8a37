// The full-screen transcript as data: cells in the order things happened, the operations that
// add and change them, and the row counts that scrolling relies on without rendering.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vesk/repl/state/diff_zone.h"
#include "vesk/tui/text.h"

namespace vesk::repl {

// --- cell kinds, in tag order ---
struct Prompt {
  std::string text;
};
struct ModelResponse {
  std::vector<tui::Line> lines;  // one unstyled line per line of `text`
  bool finished = false;
  // The concatenated chunks; `lines` are always its lines. A response replaced whole keeps its
  // replacement text here.
  std::string text;
  // Bytes of `text` already cut into whole lines; the rest is the open last line.
  std::size_t whole_lines_end = 0;
  // Bumped when the text is replaced rather than extended.
  std::uint64_t text_gen = 0;
};
struct ErrorRow {
  std::string text;
};
struct SystemInfo {
  std::string text;
  // Drawn in the theme's notice colour rather than dim: the turn did not end on its own.
  bool notice = false;
};
struct CommandRun {
  std::string command;
  std::string output;
};
struct ToolResult {
  std::string name;
  std::string detail;  // the short text about the result (its first output line for tools)
  std::string output;
  std::optional<DiffZone> diff;
  bool is_error = false;
  bool collapsed = false;
  // The command a shell call ran (empty for other tools): its header names it, and its output
  // is never read as a diff.
  std::string command;
};
struct QueuedRow {
  std::string text;
};

using CellKind =
    std::variant<Prompt, ModelResponse, ErrorRow, SystemInfo, CommandRun, ToolResult, QueuedRow>;

struct HistoryCell {
  CellKind kind;
  // Unique in the process (one counter for every HistoryState), never reused.
  std::uint64_t id = 0;
  // Bumped by every change to anything the cell's rendering reads; with `id`, a cache key.
  std::uint64_t rev = 0;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&kind);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(kind);
  }
};

// The standard line split: cut at "\n", a "\r" before a cut dropped, no empty last line after a
// final "\n"; the empty text has no lines.
std::vector<std::string> split_lines(std::string_view text);
// The same lines, one unstyled span each.
std::vector<tui::Line> text_to_lines(std::string_view text);
// Every backslash-n pair of the chunk becomes a line feed; nothing else changes.
std::string unescape_model_text(std::string_view chunk);
// Output with a diff-like line starts open when it has at most 20 lines; all else collapsed.
bool tool_result_collapsed(std::string_view output);

namespace counts {
// Every span empty or white space (a line without spans too).
bool is_blank_line(const tui::Line& line);
// The lines without leading and trailing blank lines.
std::span<const tui::Line> trimmed(std::span<const tui::Line> lines);
// Rows the cell takes wrapped at `width` (0 counts as 1), characters counted as scalar values.
std::size_t cell_visual(const HistoryCell& cell, std::uint16_t width);
// Logical lines of the cells, wrapping ignored.
std::size_t total_lines(std::span<const HistoryCell> cells);
// total_lines when width is 0, else the sum of cell_visual.
std::size_t visual_line_count(std::span<const HistoryCell> cells, std::uint16_t width);
}  // namespace counts

class HistoryState {
 public:
  const std::vector<HistoryCell>& cells() const { return cells_; }
  std::size_t size() const { return cells_.size(); }
  bool empty() const { return cells_.empty(); }
  // Bumped by every change to the list or any cell.
  std::uint64_t version() const { return version_; }
  // The lowest cell index changed, added or removed since `version`: size() when nothing
  // changed, 0 when the changes are no longer all known (a long time ago, or another state).
  std::size_t first_changed_since(std::uint64_t version) const;

  // --- appending ---
  void add_prompt(std::string text);
  void add_error(std::string text);
  void add_system_info(std::string text);
  void add_notice(std::string text);
  void add_command_run(std::string command, std::string output);
  void add_queued_row(std::string text);
  // Only a tool's own diff (an output with a hunk the zone parser reads) is shown as one; a
  // shell call's output never is.
  void add_tool_result(std::string name, std::string detail, std::string output, bool is_error,
                       std::string command = {});
  void add_model_delta(std::string_view chunk);

  // --- the last answer ---
  bool last_response_is_empty() const;
  std::optional<std::string> last_model_response_plain() const;
  void replace_last_model_response(std::string_view text);
  // Sets `finished` on the last cell when it is a response; false otherwise.
  bool finish_last_model_response();

  // --- in-place changes; each bumps the cell's rev ---
  // The zone of the newest tool result that has one.
  DiffZone* last_diff_zone_mut();
  // Flips `collapsed` of the newest tool result; false when there is none.
  bool toggle_last_tool_collapsed();
  // Any other change to a cell goes through here.
  HistoryCell* cell_mut(std::size_t index);

  // --- rows and turns ---
  void clear_queued_rows();
  void pop_last_queued_row();
  // Removes the first queued row (the row of the oldest queued item).
  void pop_first_queued_row();
  // Cuts the list just before prompt number n (from 0); nothing when there are n prompts or fewer.
  void truncate_to_prompt_turns(std::size_t n);
  void clear();

  // --- counts over all cells ---
  std::size_t cell_visual(std::size_t index, std::uint16_t width) const;
  std::size_t total_lines() const { return counts::total_lines(cells_); }
  std::size_t visual_line_count(std::uint16_t width) const {
    return counts::visual_line_count(cells_, width);
  }
  std::size_t logical_line_count() const { return total_lines(); }

 private:
  void push(CellKind kind);
  void touch(HistoryCell& cell);
  // A change at `index`: the next version, and its place in the change log.
  void note(std::size_t index);

  std::vector<HistoryCell> cells_;
  std::uint64_t version_ = 0;
  // (version, index) of the recent changes, oldest first.
  std::deque<std::pair<std::uint64_t, std::size_t>> changes_;
};

}  // namespace vesk::repl
