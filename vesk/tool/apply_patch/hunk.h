// Placing and applying one hunk. A text is handled as its lines plus whether it ended with a
// line feed; applying writes every line back with "\n".
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/tool/apply_patch/types.h"

namespace vesk::tool::apply_patch {

// (old lines: context and removed; new lines: context and added), each in hunk order.
std::pair<std::vector<std::string>, std::vector<std::string>> split_hunk_lines(
    const std::vector<HunkLine>& lines);

bool matches_at(std::span<const std::string_view> text, std::size_t index,
                std::span<const std::string> old_lines);

// The index nearest to the hint (old_start - 1) at which the old lines stand, the lower index
// first at equal distance. A hunk without old lines goes at index old_start, clamped to the
// text: an empty old range names the line after which its lines belong.
std::optional<std::size_t> find_hunk_position(std::span<const std::string_view> text,
                                              std::span<const std::string> old_lines,
                                              std::uint64_t old_start);

std::expected<std::string, std::string> apply_hunk(std::string_view text, const Hunk& hunk);

// A text being patched hunk after hunk without being joined and split again between hunks.
// After each hunk it stands exactly for the text apply_hunk would have returned.
class PatchedText {
 public:
  explicit PatchedText(std::string_view text);
  std::expected<void, std::string> apply(const Hunk& hunk);
  std::string text() const;

 private:
  // Storage the line views point into (the original text first); a deque never moves elements.
  std::deque<std::string> arena_;
  std::vector<std::string_view> lines_;
  bool final_lf_ = false;
  bool changed_ = false;  // until a hunk changes something, the text is the original bytes
  // A hunk marked "\ No newline at end of file" wrote the end: later hunks above keep it so.
  bool marked_end_ = false;
  // The lines are those of the text: joined with "\n" (and a final "\n" when final_lf_) they
  // give it. Split again, each line ending in "\r" that a "\n" follows loses that "\r"; while
  // split_form_ is false that is still to be done before the next hunk is placed. Lines
  // ending in "\r" are counted so that the usual text, without any, is never scanned.
  bool split_form_ = true;
  std::size_t cr_lines_ = 0;
};

}  // namespace vesk::tool::apply_patch
