// The unified-diff reader: one forward pass over line slices of the patch text.
#include "vesk/tool/apply_patch/parse.h"

#include <charconv>

namespace vesk::tool::apply_patch {
namespace {

constexpr std::string_view kWhitespace = " \t\n\r\v\f";
constexpr std::string_view kNoNewlineMarker = "\\ No newline at end of file";

std::string_view trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(kWhitespace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kWhitespace) - b + 1);
}

bool starts_section(std::string_view line) { return line.size() >= 4 && line.starts_with("--- "); }
bool starts_git_header(std::string_view line) {
  return line.size() >= 11 && line.starts_with("diff --git ");
}
bool starts_hunk(std::string_view line) { return line.size() >= 3 && line.starts_with("@@ "); }

// An unsigned decimal that fits 64 bits, with an optional leading "+".
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    std::string_view line = text.substr(pos, nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }
  return lines;
}

std::string_view strip_ab_prefix(std::string_view path) {
  if (path.size() >= 2 && (path.starts_with("a/") || path.starts_with("b/"))) path.remove_prefix(2);
  return path;
}

std::optional<std::string> parse_path_header(std::string_view line) {
  std::string_view rest = trim(line.size() > 4 ? line.substr(4) : std::string_view{});
  if (rest == "/dev/null") return std::string(rest);
  rest = trim(rest.substr(0, rest.find('\t')));
  if (rest.empty()) return std::nullopt;
  return std::string(strip_ab_prefix(rest));
}

std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> parse_range(
    std::string_view part, char sign) {
  if (part.empty() || part.front() != sign)
    return std::unexpected("expected '" + std::string(1, sign) + "' range in '" +
                           std::string(part) + "'");
  std::string_view rest = part.substr(1);
  std::size_t comma = rest.find(',');
  std::string_view start_text = rest.substr(0, comma);
  std::string_view count_text = comma == std::string_view::npos ? "1" : rest.substr(comma + 1);
  auto start = parse_u64(start_text);
  if (!start) return std::unexpected("invalid range start in '" + std::string(part) + "'");
  auto count = parse_u64(count_text);
  if (!count) return std::unexpected("invalid range count in '" + std::string(part) + "'");
  return std::pair{*start, *count};
}

std::expected<HunkHeader, std::string> parse_hunk_header(std::string_view line) {
  auto invalid = [&] { return std::unexpected("invalid hunk header: " + std::string(line)); };
  std::string_view t = trim(line);
  // Six bytes at least, so that the closing marker cannot share characters with the opening.
  if (t.size() < 6 || !t.starts_with("@@ ") || !t.ends_with(" @@")) return invalid();
  std::string_view inner = t.substr(3, t.size() - 6);
  std::vector<std::string_view> parts;
  for (std::size_t pos = 0; pos < inner.size();) {
    std::size_t b = inner.find_first_not_of(kWhitespace, pos);
    if (b == std::string_view::npos) break;
    std::size_t e = inner.find_first_of(kWhitespace, b);
    if (e == std::string_view::npos) e = inner.size();
    parts.push_back(inner.substr(b, e - b));
    pos = e;
  }
  if (parts.size() != 2) return invalid();
  auto old_range = parse_range(parts[0], '-');
  if (!old_range) return std::unexpected(old_range.error());
  auto new_range = parse_range(parts[1], '+');
  if (!new_range) return std::unexpected(new_range.error());
  return HunkHeader{old_range->first, old_range->second, new_range->first, new_range->second};
}

std::expected<std::pair<Hunk, std::size_t>, std::string> parse_hunk(
    std::span<const std::string_view> lines) {
  if (lines.empty()) return std::unexpected("missing hunk header");
  auto header = parse_hunk_header(lines[0]);
  if (!header) return std::unexpected(header.error());
  Hunk hunk;
  hunk.old_start = header->old_start;
  std::size_t i = 1;
  for (; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (starts_hunk(line) || starts_section(line) || starts_git_header(line)) break;
    if (line.empty() || line == kNoNewlineMarker) continue;
    HunkLine::Kind kind;
    switch (line.front()) {
      case ' ':
        kind = HunkLine::Kind::Context;
        break;
      case '-':
        kind = HunkLine::Kind::Removed;
        break;
      case '+':
        kind = HunkLine::Kind::Added;
        break;
      default:
        return std::pair{std::move(hunk), i};
    }
    hunk.lines.push_back({kind, std::string(line.substr(1))});
  }
  return std::pair{std::move(hunk), i};
}

std::expected<FilePatch, std::string> parse_file_section(const std::vector<std::string_view>& lines,
                                                         std::size_t& cursor) {
  FilePatch patch;
  patch.old_path = parse_path_header(lines[cursor]);
  ++cursor;
  if (cursor >= lines.size() || lines[cursor].size() < 4 || !lines[cursor].starts_with("+++ "))
    return std::unexpected("expected +++ header after ---");
  patch.new_path = parse_path_header(lines[cursor]);
  ++cursor;
  while (cursor < lines.size()) {
    std::string_view line = lines[cursor];
    if (starts_section(line) || starts_git_header(line)) break;
    if (!starts_hunk(line)) {
      ++cursor;
      continue;
    }
    auto hunk = parse_hunk(std::span<const std::string_view>(lines).subspan(cursor));
    if (!hunk) return std::unexpected(hunk.error());
    patch.hunks.push_back(std::move(hunk->first));
    cursor += hunk->second;
  }
  return patch;
}

std::expected<std::vector<FilePatch>, std::string> parse_unified_patch(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  std::vector<FilePatch> out;
  std::size_t cursor = 0;
  while (cursor < lines.size()) {
    if (!lines[cursor].starts_with("--- ")) {
      ++cursor;
      continue;
    }
    auto section = parse_file_section(lines, cursor);
    if (!section) return std::unexpected(section.error());
    out.push_back(std::move(*section));
  }
  return out;
}

}  // namespace vesk::tool::apply_patch
