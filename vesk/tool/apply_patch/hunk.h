// Placing and applying one hunk. A text is handled as its lines, each with its own line end,
// which applying keeps.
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
// After each hunk it stands exactly for the text apply_hunk would have returned. Every line
// keeps the ending it had ("\r\n", "\n", or none for a last line without one); a line the hunk
// adds takes the ending most lines of the text have, so a CRLF file stays CRLF.
class PatchedText {
 public:
  explicit PatchedText(std::string_view text);
  std::expected<void, std::string> apply(const Hunk& hunk);
  std::string text() const;

 private:
  enum class End : unsigned char { None, Lf, Crlf };
  // `end` for line i, kept in its one canonical form (a line ending in "\r" before "\n" is
  // that line without the "\r" ending in "\r\n", as splitting the bytes again would see it).
  void set_end(std::size_t i, End end);
  End dominant() const { return crlf_ > lf_ ? End::Crlf : End::Lf; }

  // Storage the line views point into (the original text first); a deque never moves elements.
  std::deque<std::string> arena_;
  std::vector<std::string_view> lines_;  // without their endings
  std::vector<End> ends_;
  std::size_t lf_ = 0, crlf_ = 0;  // lines ending in "\n" alone and in "\r\n"
  bool changed_ = false;           // until a hunk changes something, the text is the original bytes
};

}  // namespace vesk::tool::apply_patch
