// Hunk placement by nearest exact match and hunk application on line views.
#include "vesk/tool/apply_patch/hunk.h"

#include <algorithm>

#include "vesk/tool/apply_patch/parse.h"

namespace vesk::tool::apply_patch {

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
  const std::uint64_t hint = old_start == 0 ? 0 : old_start - 1;
  const std::uint64_t k = old_lines.size();
  const std::uint64_t last = k > n ? 0 : n - k;
  const std::uint64_t start = std::min(hint, last);
  for (std::uint64_t d = 0; d <= last; ++d) {
    if (d <= start && matches_at(text, start - d, old_lines)) return start - d;
    if (d > 0 && start + d <= last && matches_at(text, start + d, old_lines)) return start + d;
    if (d > start && start + d > last) break;
  }
  return std::nullopt;
}

PatchedText::PatchedText(std::string_view text)
    : arena_{std::string(text)},
      lines_(split_lines(arena_.front())),
      final_lf_(!text.empty() && text.back() == '\n') {
  for (auto l : lines_) cr_lines_ += l.ends_with('\r');
}

std::expected<void, std::string> PatchedText::apply(const Hunk& hunk) {
  auto [old_lines, new_lines] = split_hunk_lines(hunk.lines);
  if (old_lines.empty() && new_lines.empty()) return {};
  if (!split_form_ && cr_lines_ > 0) {
    // Splitting the text again drops one "\r" before each "\n".
    cr_lines_ = 0;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      auto& l = lines_[i];
      if (l.ends_with('\r') && (final_lf_ || i + 1 < lines_.size())) l.remove_suffix(1);
      cr_lines_ += l.ends_with('\r');
    }
  }
  split_form_ = true;
  auto at = find_hunk_position(lines_, old_lines, hunk.old_start);
  if (!at) return std::unexpected("could not locate hunk context in file");
  changed_ = true;
  for (const auto& l : old_lines) cr_lines_ -= l.ends_with('\r');
  std::vector<std::string_view> added;
  added.reserve(new_lines.size());
  for (auto& l : new_lines) {
    cr_lines_ += l.ends_with('\r');
    added.push_back(arena_.emplace_back(std::move(l)));
  }
  auto first = lines_.begin() + static_cast<std::ptrdiff_t>(*at);
  if (added.size() == old_lines.size()) {
    std::copy(added.begin(), added.end(), first);
  } else {
    first = lines_.erase(first, first + static_cast<std::ptrdiff_t>(old_lines.size()));
    lines_.insert(first, added.begin(), added.end());
  }
  // A hunk whose new side ends the file without a line feed ("\ No newline at end of file")
  // leaves the file so; otherwise the text is now these lines joined with "\n", and a final
  // "\n" when it had one or when the join is not empty.
  const bool reaches_end = *at + added.size() == lines_.size();
  if (reaches_end) marked_end_ = hunk.new_no_newline;
  if (marked_end_) {
    final_lf_ = false;
    if (lines_.size() == 1 && lines_[0].empty()) lines_.clear();
    split_form_ = cr_lines_ == 0;
    return {};
  }
  const bool joined_empty = lines_.empty() || (lines_.size() == 1 && lines_[0].empty());
  if (joined_empty) {
    if (final_lf_) {
      lines_.assign(1, std::string_view{});
    } else {
      lines_.clear();
    }
    cr_lines_ = 0;
    return {};
  }
  final_lf_ = true;
  split_form_ = cr_lines_ == 0;
  return {};
}

std::string PatchedText::text() const {
  if (!changed_) return arena_.front();
  std::size_t size = lines_.size() + 1;
  for (auto l : lines_) size += l.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines_[i];
  }
  if (final_lf_) out += '\n';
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
