// Hunk placement by nearest exact match and hunk application on line views.
#include "vesk/tool/apply_patch/hunk.h"

#include <algorithm>

namespace vesk::tool::apply_patch {

// Finds where a hunk's old lines stand in a text and puts its new lines in their place. apply_hunk
// does this once for a string, through a temporary PatchedText. PatchedText holds parallel
// vectors: lines_ views characters owned by arena_, and ends_ holds the ending of the line at the
// same index. The endings change through set_end, which keeps lf_ and crlf_ in step. apply locates
// the old side before it changes anything, so a hunk that cannot be placed leaves the text as it
// was.
std::pair<std::vector<std::string>, std::vector<std::string>> split_hunk_lines(
    const std::vector<HunkLine>& lines) {
  std::vector<std::string> old_lines, new_lines;
  for (const auto& l : lines) {
    if (l.kind != HunkLine::Kind::Added) old_lines.push_back(l.text);
    if (l.kind != HunkLine::Kind::Removed) new_lines.push_back(l.text);
  }
  return {std::move(old_lines), std::move(new_lines)};
}

bool matches_at(std::span<const std::string_view> text, std::size_t index,
                std::span<const std::string> old_lines) {
  // The index is checked first because the subtraction is unsigned and would wrap for an index
  // past the end.
  if (index > text.size() || text.size() - index < old_lines.size()) return false;
  for (std::size_t j = 0; j < old_lines.size(); ++j)
    if (text[index + j] != old_lines[j]) return false;
  return true;
}

std::optional<std::size_t> find_hunk_position(std::span<const std::string_view> text,
                                              std::span<const std::string> old_lines,
                                              std::uint64_t old_start) {
  const std::uint64_t n = text.size();
  if (old_lines.empty()) return static_cast<std::size_t>(std::min(old_start, n));
  // Line numbers start at 1 and indexes at 0; a start of 0 stays 0 instead of wrapping to a huge
  // hint.
  const std::uint64_t hint = old_start == 0 ? 0 : old_start - 1;
  const std::uint64_t k = old_lines.size();
  const std::uint64_t last = k > n ? 0 : n - k;
  const std::uint64_t start = std::min(hint, last);
  // Tries the start, then one step down, one step up, and so on. For x a x b x a x, old line x and
  // old_start 4, the start is index 3 (b), and d = 1 finds index 2 before it looks at 4.
  for (std::uint64_t d = 0; d <= last; ++d) {
    if (d <= start && matches_at(text, start - d, old_lines)) return start - d;
    if (d > 0 && start + d <= last && matches_at(text, start + d, old_lines)) return start + d;
    if (d > start && start + d > last) break;
  }
  return std::nullopt;
}

PatchedText::PatchedText(std::string_view text) : arena_{std::string(text)} {
  std::string_view rest = arena_.front();
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    End end = End::None;
    if (nl != std::string_view::npos) {
      end = line.ends_with('\r') ? End::Crlf : End::Lf;
      if (end == End::Crlf) line.remove_suffix(1);
      rest.remove_prefix(nl + 1);
    } else {
      rest = {};
    }
    lines_.push_back(line);
    // The slot begins as None so that set_end has an old ending to take off the counts.
    ends_.push_back(End::None);
    set_end(lines_.size() - 1, end);
  }
}

void PatchedText::set_end(std::size_t i, End end) {
  if (end == End::Lf && lines_[i].ends_with('\r')) {
    lines_[i].remove_suffix(1);
    end = End::Crlf;
  }
  auto count = [&](End e, int by) {
    if (e == End::Lf) lf_ += by;
    if (e == End::Crlf) crlf_ += by;
  };
  count(ends_[i], -1);
  ends_[i] = end;
  count(end, 1);
}

std::expected<void, std::string> PatchedText::apply(const Hunk& hunk) {
  auto [old_lines, new_lines] = split_hunk_lines(hunk.lines);
  if (old_lines.empty() && new_lines.empty()) return {};
  auto at = find_hunk_position(lines_, old_lines, hunk.old_start);
  if (!at) return std::unexpected("could not locate hunk context in file");
  changed_ = true;
  // Taken before the old lines go: replacing the only line of a CRLF file empties both counts, and
  // dominant() would then answer Lf.
  const End fresh = dominant();
  const End last_before = ends_.empty() ? End::None : ends_.back();
  // The new side: context lines as the file has them (with their own ends), added lines new.
  std::vector<std::string_view> seg;
  std::vector<End> seg_ends;
  seg.reserve(new_lines.size());
  seg_ends.reserve(new_lines.size());
  std::size_t from = *at;
  for (const auto& l : hunk.lines) {
    if (l.kind == HunkLine::Kind::Added) {
      // The view must refer to the string in arena_, not to l.text, which belongs to the caller's
      // hunk.
      seg.push_back(arena_.emplace_back(l.text));
      seg_ends.push_back(fresh);
      continue;
    }
    if (l.kind == HunkLine::Kind::Context) {
      seg.push_back(lines_[from]);
      seg_ends.push_back(ends_[from]);
    }
    ++from;
  }
  const auto first = static_cast<std::ptrdiff_t>(*at);
  const auto old_n = static_cast<std::ptrdiff_t>(old_lines.size());
  // Clearing the endings first takes the old lines out of lf_ and crlf_; erasing them directly
  // would leave the counts too high.
  for (std::size_t i = *at; i < *at + old_lines.size(); ++i) set_end(i, End::None);
  lines_.erase(lines_.begin() + first, lines_.begin() + first + old_n);
  ends_.erase(ends_.begin() + first, ends_.begin() + first + old_n);
  lines_.insert(lines_.begin() + first, seg.begin(), seg.end());
  ends_.insert(ends_.begin() + first, seg.size(), End::None);
  for (std::size_t j = 0; j < seg.size(); ++j) set_end(*at + j, seg_ends[j]);

  const std::size_t n = lines_.size();
  // "\ No newline at end of file" on the new side of a hunk that ends the file leaves it so.
  const bool marked_end = *at + seg.size() == n && hunk.new_no_newline;
  if (marked_end && n > 0) set_end(n - 1, End::None);
  // Only the last line may lack an end: one that no longer is gets the usual one.
  if (n > 0)
    for (std::size_t i = *at > 0 ? *at - 1 : 0; i < std::min(*at + seg.size(), n - 1); ++i)
      if (ends_[i] == End::None) set_end(i, fresh);
  // An empty line without an ending adds no bytes, so splitting the joined text again would not
  // produce it.
  if (n > 0 && ends_.back() == End::None && lines_.back().empty()) {
    lines_.pop_back();
    ends_.pop_back();
  }
  // Every line removed from a file that ended with a line end leaves that end alone.
  if (lines_.empty() && !marked_end && last_before != End::None) {
    lines_.emplace_back();
    ends_.push_back(End::None);
    set_end(0, last_before);
  }
  return {};
}

std::string PatchedText::text() const {
  if (!changed_) return arena_.front();
  // Two bytes a line cover the longest ending, so the appends below need no reallocation.
  std::size_t size = 2 * lines_.size();
  for (auto l : lines_) size += l.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    out += lines_[i];
    if (ends_[i] == End::Crlf) out += "\r\n";
    if (ends_[i] == End::Lf) out += '\n';
  }
  return out;
}

std::expected<std::string, std::string> apply_hunk(std::string_view text, const Hunk& hunk) {
  auto [old_lines, new_lines] = split_hunk_lines(hunk.lines);
  if (old_lines.empty() && new_lines.empty()) return std::string(text);
  PatchedText patched(text);
  if (auto r = patched.apply(hunk); !r) return std::unexpected(r.error());
  return patched.text();
}

}  // namespace vesk::tool::apply_patch
