// The unified-diff reading shared by the transcript: line kinds, the hunk header parser, and the
// per-tool-result zone of hunks with their marks and the selected hunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::repl {

enum class DiffLineKind { HunkHeader, FileHeader, Marker, Removed, Added, Context };

// A line of at least 2 bytes starting "@@" is a hunk header; at least 3 bytes starting "---" or
// "+++" a file header; a non-empty line starting "\" a marker; then "-" removed, "+" added;
// anything else (the empty line included) context.
DiffLineKind classify_diff_line(std::string_view line);
// A hunk header, or a removed or added line (file headers excluded).
bool is_diff_like(std::string_view line);

namespace hunk_header {
// (old start, new start) of a "@@ -a,b +c,d @@" line; none when it does not read as one.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse(std::string_view line);
}  // namespace hunk_header

// 0 undecided, 1 accepted, 2 rejected.
enum class HunkDecision : std::uint8_t { Pending = 0, Accepted = 1, Rejected = 2 };
// "·", "✓", "✗".
std::string_view glyph(HunkDecision d);

struct Hunk {
  std::size_t start = 0;  // index of the header line
  std::size_t end = 0;    // index of the next header, or the line count (exclusive)
  std::uint64_t old_start = 0;
  std::uint64_t new_start = 0;
  HunkDecision decision = HunkDecision::Pending;
  bool operator==(const Hunk&) const = default;
};

struct DiffZone {
  std::vector<Hunk> hunks;
  std::size_t cursor = 0;  // the selected hunk

  // One hunk per line that parses as a hunk header; the list may be empty.
  static DiffZone parse(const std::vector<std::string>& lines);
  // "hunks:" then " ▶1·" for the selected hunk and "  2·" for the others; empty without hunks.
  std::string status_line() const;
  std::vector<std::pair<std::size_t, HunkDecision>> decided() const;
  // Sets the decision of the first hunk whose start matches each pair; others are ignored.
  void restore(const std::vector<std::pair<std::size_t, HunkDecision>>& marks);

  // The key bindings' moves: next/previous hunk (clamped) and marking the selected hunk.
  void select_next();
  void select_prev();
  void mark(HunkDecision d);

  bool operator==(const DiffZone&) const = default;
};

}  // namespace vesk::repl
