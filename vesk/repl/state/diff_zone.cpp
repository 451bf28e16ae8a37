// Unified-diff line kinds, the hunk header parser and the diff zone of a tool result.
#include "vesk/repl/state/diff_zone.h"

#include <charconv>

#include "vesk/repl/state/text_util.h"

namespace vesk::repl {

// Turns unified-diff text into line kinds and into hunks that can be selected and marked. Line
// kinds come from prefixes alone, tested from longest to shortest, so "--- a/x" is a file header
// before "-" can make it a removed line. DiffZone::parse relies on the stricter
// hunk_header::parse, which needs two readable start numbers. The cursor then picks the hunk that
// mark changes, while decided and restore carry decisions over to a newly parsed zone.
DiffLineKind classify_diff_line(std::string_view line) {
  if (line.size() >= 2 && line.starts_with("@@")) return DiffLineKind::HunkHeader;
  if (line.size() >= 3 && (line.starts_with("---") || line.starts_with("+++")))
    return DiffLineKind::FileHeader;
  if (!line.empty() && line[0] == '\\') return DiffLineKind::Marker;
  if (!line.empty() && line[0] == '-') return DiffLineKind::Removed;
  if (!line.empty() && line[0] == '+') return DiffLineKind::Added;
  return DiffLineKind::Context;
}

bool is_diff_like(std::string_view line) {
  const auto k = classify_diff_line(line);
  return k == DiffLineKind::HunkHeader || k == DiffLineKind::Removed || k == DiffLineKind::Added;
}

namespace hunk_header {
namespace {

// Reads the start number of a field such as "-12,5": repeated signs are stripped, the count after
// the comma is dropped, and the rest must be digits, giving 12.
std::optional<std::uint64_t> number(std::string_view field, char strip) {
  while (!field.empty() && field.front() == strip) field.remove_prefix(1);
  field = field.substr(0, field.find(','));
  // from_chars takes no leading plus sign, so one is removed here; "-+7" reads as 7.
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  // Overflow sets `ec`, and trailing characters as in "1x" leave `end` short of the field's end.
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse(std::string_view line) {
  if (line.size() < 3 || !line.starts_with("@@ ")) return std::nullopt;
  std::string_view rest = line.substr(3);
  // Drops the closing marks and any text after them. Without closing marks find gives npos and the
  // whole rest is kept.
  rest = rest.substr(0, rest.find(" @@"));
  const auto fields = text::split_ws(rest);
  if (fields.size() < 2) return std::nullopt;
  const auto old_start = number(fields[0], '-');
  const auto new_start = number(fields[1], '+');
  if (!old_start || !new_start) return std::nullopt;
  return std::pair{*old_start, *new_start};
}

}  // namespace hunk_header

std::string_view glyph(HunkDecision d) {
  switch (d) {
    case HunkDecision::Accepted:
      return "✓";
    case HunkDecision::Rejected:
      return "✗";
    case HunkDecision::Pending:
      break;
  }
  return "·";
}

DiffZone DiffZone::parse(const std::vector<std::string>& lines) {
  DiffZone zone;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto nums = hunk_header::parse(lines[i]);
    if (!nums) continue;
    if (!zone.hunks.empty()) zone.hunks.back().end = i;
    // The end is provisional: the next header shortens it. Headers at 2, 6 and 8 in ten lines give
    // 2-6, 6-8 and 8-10.
    zone.hunks.push_back(Hunk{i, lines.size(), nums->first, nums->second, HunkDecision::Pending});
  }
  return zone;
}

std::string DiffZone::status_line() const {
  if (hunks.empty()) return {};
  std::string s = "hunks:";
  for (std::size_t i = 0; i < hunks.size(); ++i) {
    s += ' ';
    s += i == cursor ? "▶" : " ";
    s += std::to_string(i + 1);
    s += glyph(hunks[i].decision);
  }
  return s;
}

// Pending hunks are listed too. The key is the header's line index, so marks fit a new parse as
// long as the headers keep their positions.
std::vector<std::pair<std::size_t, HunkDecision>> DiffZone::decided() const {
  std::vector<std::pair<std::size_t, HunkDecision>> out;
  out.reserve(hunks.size());
  for (const auto& h : hunks) out.emplace_back(h.start, h.decision);
  return out;
}

void DiffZone::restore(const std::vector<std::pair<std::size_t, HunkDecision>>& marks) {
  for (const auto& [start, decision] : marks) {
    for (auto& h : hunks) {
      if (h.start == start) {
        h.decision = decision;
        break;
      }
    }
  }
}

void DiffZone::select_next() {
  if (!hunks.empty() && cursor + 1 < hunks.size()) ++cursor;
}

void DiffZone::select_prev() {
  if (cursor > 0) --cursor;
}

void DiffZone::mark(HunkDecision d) {
  // Without hunks the cursor is 0 and the test fails, so nothing is marked.
  if (cursor < hunks.size()) hunks[cursor].decision = d;
}

}  // namespace vesk::repl
