// The unified-diff reader: one forward pass over line slices of the patch text.
#include "vesk/tool/apply_patch/parse.h"

#include <charconv>

namespace vesk::tool::apply_patch {
namespace {

// Reads a unified diff, plain or with git's extended headers, into one FilePatch for each file it
// changes. parse_unified_patch splits the text into views and walks them with a cursor that the
// section parsers share and move forward: a git header goes to parse_git_section, which hands a
// following "--- " section to parse_file_section, and that calls parse_hunk at each "@@ " line.
// Lines that belong to no section are skipped. The first error ends the whole parse, and the
// sections read until then are dropped.
constexpr std::string_view kWhitespace = " \t\n\r\v\f";
constexpr std::string_view kNoNewlineMarker = "\\ No newline at end of file";

// Returns a view into the argument, and an empty one when there is nothing but whitespace.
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
  // The whole text has to be consumed, so "3x" is refused as well as a number too large for 64
  // bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The octal mode of a git mode line ("100755"), or nothing when it is not one.
std::optional<std::uint32_t> parse_mode(std::string_view text) {
  text = trim(text);
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 8);
  // The limit is the largest 16-bit value. "100755" is read in base 8 as 33261 and passes; a digit
  // 8 or 9 stops the scan early and fails the end check.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v > 0177777)
    return std::nullopt;
  return v;
}

// A path as git writes it in its headers: in double quotes, with C escapes, when it holds
// unusual bytes; as it stands otherwise.
std::string unquote_git_path(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
  std::string out;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    char c = text[i];
    // A backslash right before the closing quote has nothing to escape and is kept as it is.
    if (c != '\\' || i + 2 >= text.size()) {
      out += c;
      continue;
    }
    c = text[++i];
    if (c >= '0' && c <= '7') {
      int v = 0;
      // Reads up to three octal digits and stops before the closing quote. "\303" gives 3 * 64 + 0
      // * 8 + 3 = 195, one byte of the path.
      for (int k = 0; k < 3 && i + 1 < text.size() && text[i] >= '0' && text[i] <= '7'; ++k)
        v = v * 8 + (text[i++] - '0');
      // The digit loop leaves i one past the last digit, and the outer loop will advance it again.
      --i;
      out += static_cast<char>(v);
      continue;
    }
    switch (c) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'v':
        out += '\v';
        break;
      case 'f':
        out += '\f';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The file a "diff --git a/x b/x" line names when both halves name the same file (git writes
// no "---"/"+++" lines for an empty file that is created or deleted).
std::optional<std::string> git_header_path(std::string_view line) {
  // Callers pass a line that starts_git_header accepted, so the 11 characters of "diff --git " are
  // there to drop.
  std::string_view rest = line.substr(11);
  // Names may contain spaces, so the line is cut at its middle, not at the first space. Two equal
  // names and one space make an odd length: "a/x y b/x y" has 11 characters and its separator at
  // index 5.
  if (rest.size() % 2 == 0) return std::nullopt;
  const std::size_t mid = rest.size() / 2;
  if (rest[mid] != ' ') return std::nullopt;
  std::string left = unquote_git_path(rest.substr(0, mid));
  std::string right = unquote_git_path(rest.substr(mid + 1));
  if (strip_ab_prefix(left) != strip_ab_prefix(right) || strip_ab_prefix(left).empty())
    return std::nullopt;
  return std::string(strip_ab_prefix(left));
}

// A "diff --git " line, its extended header and the file section that follows it, if any.
// Nothing when the header changes nothing (an index line alone).
std::expected<std::optional<FilePatch>, std::string> parse_git_section(
    const std::vector<std::string_view>& lines, std::size_t& cursor) {
  // The cursor moves past the header at once, so the caller's loop makes progress even when
  // nothing else is consumed.
  const std::string_view header = lines[cursor++];
  FilePatch::Move move = FilePatch::Move::None;
  std::optional<std::string> from, to;
  bool created = false, deleted = false;
  std::optional<std::uint32_t> mode;
  auto value = [](std::string_view line, std::string_view key) {
    return unquote_git_path(trim(line.substr(key.size())));
  };
  for (; cursor < lines.size(); ++cursor) {
    const std::string_view line = lines[cursor];
    if (starts_section(line) || starts_git_header(line) || starts_hunk(line)) break;
    if (line.starts_with("rename from ") || line.starts_with("copy from ")) {
      const bool rename = line.starts_with("rename");
      move = rename ? FilePatch::Move::Rename : FilePatch::Move::Copy;
      // Rename and copy lines carry paths without the "a/" and "b/" prefixes, so the value is
      // unquoted but not stripped; a real directory named "a" stays in the path.
      from = value(line, rename ? "rename from " : "copy from ");
    } else if (line.starts_with("rename to ") || line.starts_with("copy to ")) {
      to = value(line, line.starts_with("rename") ? "rename to " : "copy to ");
    } else if (line.starts_with("new file mode ")) {
      created = true;
      mode = parse_mode(line.substr(14));
    } else if (line.starts_with("new mode ")) {
      mode = parse_mode(line.substr(9));
      // Without this error, a header holding only an unreadable mode would look like one that
      // changes nothing and be dropped silently at the end.
      if (!mode) return std::unexpected("invalid mode line: " + std::string(line));
    } else if (line.starts_with("deleted file mode ")) {
      deleted = true;
    } else if (line.starts_with("Binary files ") || line.starts_with("GIT binary patch")) {
      return std::unexpected("cannot apply a binary patch: " + std::string(header));
    } else if (!line.starts_with("old mode ") && !line.starts_with("similarity index ") &&
               !line.starts_with("dissimilarity index ") && !line.starts_with("index ")) {
      // An unknown line ends the header but is not consumed; the caller goes on from it.
      break;
    }
  }
  if (move != FilePatch::Move::None && (!from || !to || from->empty() || to->empty()))
    return std::unexpected("incomplete rename or copy header: " + std::string(header));
  if (cursor < lines.size() && starts_section(lines[cursor])) {
    auto section = parse_file_section(lines, cursor);
    if (!section) return std::unexpected(section.error());
    // The rename or copy lines take precedence over the paths read from "---" and "+++".
    if (move != FilePatch::Move::None) {
      section->move = move;
      section->old_path = from;
      section->new_path = to;
    }
    if (!deleted) section->new_mode = mode;
    return std::optional<FilePatch>{std::move(*section)};
  }
  FilePatch patch;
  if (!deleted) patch.new_mode = mode;
  if (move != FilePatch::Move::None) {
    patch.move = move;
    patch.old_path = from;
    patch.new_path = to;
    return std::optional<FilePatch>{std::move(patch)};
  }
  // The empty optional is a success, distinct from an error: the caller adds no FilePatch and
  // continues.
  if (!created && !deleted && !mode) return std::optional<FilePatch>{};
  // With no "---" and "+++" lines and no rename or copy, the "diff --git" line is the only source
  // of the path.
  auto path = git_header_path(header);
  if (!path)
    return std::unexpected("cannot tell which file this header names: " + std::string(header));
  // A mode change alone names the file on both sides and changes no line of it.
  patch.old_path = created ? std::string("/dev/null") : *path;
  // A creation has /dev/null on the old side, a deletion has it on the new side, and a mode change
  // has the path on both.
  patch.new_path = created || !deleted ? *path : std::string("/dev/null");
  return std::optional<FilePatch>{std::move(patch)};
}

}  // namespace

// The views point into text, which must outlive them. A final "\n" opens no further line, so
// "a\nb\n" gives two, and a last line without "\n" keeps a trailing "\r".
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

// Removes one prefix at most: "a/a/x" becomes "a/x". The result is a view into the argument.
std::string_view strip_ab_prefix(std::string_view path) {
  if (path.size() >= 2 && (path.starts_with("a/") || path.starts_with("b/"))) path.remove_prefix(2);
  return path;
}

std::optional<std::string> parse_path_header(std::string_view line) {
  std::string_view rest = trim(line.size() > 4 ? line.substr(4) : std::string_view{});
  if (rest == "/dev/null") return std::string(rest);
  // What follows a tab is a timestamp, not part of the name; git quotes a path that itself
  // contains a tab.
  rest = trim(rest.substr(0, rest.find('\t')));
  if (rest.empty()) return std::nullopt;
  // Unquoting comes first because the opening quote stands before the "a/". The view into the
  // temporary string is copied before that string is destroyed.
  return std::string(strip_ab_prefix(unquote_git_path(rest)));
}

// Splits one side of a hunk header into start and count. "-12,3" gives 12 and 3; "-12" gives 12
// and 1, since a missing count means one line.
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
  // The closing marker is searched after the opening one, so that the two never share
  // characters. What follows it is the section heading git writes (the enclosing function).
  if (!t.starts_with("@@ ")) return invalid();
  const std::size_t close = t.find(" @@", 3);
  if (close == std::string_view::npos) return invalid();
  // For "@@ -1,3 +1,4 @@ f()" the closing marker is found at 12, and the nine characters from 3 on
  // are "-1,3 +1,4".
  std::string_view inner = t.substr(3, close - 3);
  std::vector<std::string_view> parts;
  for (std::size_t pos = 0; pos < inner.size();) {
    std::size_t b = inner.find_first_not_of(kWhitespace, pos);
    if (b == std::string_view::npos) break;
    std::size_t e = inner.find_first_of(kWhitespace, b);
    if (e == std::string_view::npos) e = inner.size();
    parts.push_back(inner.substr(b, e - b));
    pos = e;
  }
  // Exactly one old and one new range are accepted, in that order, as the sign checks below
  // require.
  if (parts.size() != 2) return invalid();
  auto old_range = parse_range(parts[0], '-');
  if (!old_range) return std::unexpected(old_range.error());
  auto new_range = parse_range(parts[1], '+');
  if (!new_range) return std::unexpected(new_range.error());
  return HunkHeader{old_range->first, old_range->second, new_range->first, new_range->second};
}

// Expects the "@@ " line first and returns the hunk with the number of lines consumed, header
// included. The body runs for as long as the line prefixes allow; of the header's numbers, the
// hunk keeps only old_start.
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
    // This has to precede the prefix switch: the next file's "--- " line begins with '-' and would
    // otherwise be stored as a removed line.
    if (starts_hunk(line) || starts_section(line) || starts_git_header(line)) break;
    if (line == kNoNewlineMarker) {
      // The marker speaks of the line before it: a context line ends both sides.
      if (!hunk.lines.empty()) {
        const HunkLine::Kind last = hunk.lines.back().kind;
        if (last != HunkLine::Kind::Added) hunk.old_no_newline = true;
        if (last != HunkLine::Kind::Removed) hunk.new_no_newline = true;
      }
      continue;
    }
    if (line.empty()) continue;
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
        // A line with any other first character ends the hunk and is left out of the count, so the
        // caller looks at it next.
        return std::pair{std::move(hunk), i};
    }
    hunk.lines.push_back({kind, std::string(line.substr(1))});
  }
  return std::pair{std::move(hunk), i};
}

// The cursor must stand on a "--- " line, which is read without a check. On success it is left at
// the next section, the next git header or the end.
std::expected<FilePatch, std::string> parse_file_section(const std::vector<std::string_view>& lines,
                                                         std::size_t& cursor) {
  FilePatch patch;
  patch.old_path = parse_path_header(lines[cursor]);
  ++cursor;
  if (cursor >= lines.size() || lines[cursor].size() < 4 || !lines[cursor].starts_with("+++ "))
    return std::unexpected("expected +++ header after ---");
  // A header without a path is stored as an empty optional and is no error here.
  patch.new_path = parse_path_header(lines[cursor]);
  ++cursor;
  while (cursor < lines.size()) {
    std::string_view line = lines[cursor];
    if (starts_section(line) || starts_git_header(line)) break;
    // Text between hunks, or after the last one, is passed over.
    if (!starts_hunk(line)) {
      ++cursor;
      continue;
    }
    auto hunk = parse_hunk(std::span<const std::string_view>(lines).subspan(cursor));
    if (!hunk) return std::unexpected(hunk.error());
    patch.hunks.push_back(std::move(hunk->first));
    // The count is relative to the subspan and at least 1 for the header, so the loop moves on
    // even for a hunk without lines.
    cursor += hunk->second;
  }
  return patch;
}

std::expected<std::vector<FilePatch>, std::string> parse_unified_patch(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  std::vector<FilePatch> out;
  std::size_t cursor = 0;
  // Each branch consumes at least one line, so the loop ends; a text without any section gives an
  // empty list, not an error.
  while (cursor < lines.size()) {
    if (starts_git_header(lines[cursor])) {
      auto section = parse_git_section(lines, cursor);
      if (!section) return std::unexpected(section.error());
      if (*section) out.push_back(std::move(**section));
      continue;
    }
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
