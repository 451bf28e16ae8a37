/*
 * Extracts a one-line description from the text of a SKILL.md. parse_description tries the
 * frontmatter first and falls back to the first content line; from_frontmatter turns to from_raw
 * when the value is a block that starts on a following line. The scans share each_line, whose
 * callback returns true to stop, and they get lines already trimmed, so indentation plays no part.
 */
#include "vesk/skills/parser.h"

#include "vesk/util/utf8.h"

namespace vesk::skills {
namespace {

constexpr std::string_view kKey = "description:";

// Calls `f` with each trimmed line until it returns true. Lines end at "\n" (a "\r" before it
// is dropped); a final line feed opens no empty last line.
template <class F>
void each_line(std::string_view text, F&& f) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    // Without a further line feed the count is npos, which takes the rest of the text.
    std::string_view line = text.substr(at, nl == std::string_view::npos ? nl : nl - at);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (f(util::trim_white_space(line))) return;
    if (nl == std::string_view::npos) return;
    at = nl + 1;
  }
}

// The key itself has 12 characters, so a bare "description:" passes and callers must cope with an
// empty value.
bool is_key_line(std::string_view line) { return line.size() > 11 && line.starts_with(kKey); }

}  // namespace

std::optional<std::string> parse_description(const std::filesystem::path& skill_md) {
  const auto text = util::read_utf8_file(skill_md);
  if (!text) return std::nullopt;
  if (auto d = from_frontmatter(*text)) return d;
  return first_content_line(*text);
}

std::optional<std::string> from_frontmatter(std::string_view text) {
  // Frontmatter needs a complete first line of "---"; a text without any line feed cannot have
  // one.
  const std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view first = text.substr(0, nl);
  if (first.ends_with('\r')) first.remove_suffix(1);
  if (util::trim_white_space(first) != "---") return std::nullopt;
  std::optional<std::string> out;
  bool hand_over = false;
  each_line(text.substr(nl + 1), [&](std::string_view line) {
    if (line == "---") return true;
    if (!is_key_line(line)) return false;
    std::string_view value = util::trim_white_space(line.substr(kKey.size()));
    if (value == "|" || value == ">") {
      hand_over = true;
      return true;
    }
    // Strips quotes of either kind from both ends without pairing them: "'Lints'" gives Lints. A
    // value of nothing but quotes becomes empty and leaves no result.
    const auto quote = [](char c) { return c == '"' || c == '\''; };
    while (!value.empty() && quote(value.front())) value.remove_prefix(1);
    while (!value.empty() && quote(value.back())) value.remove_suffix(1);
    if (!value.empty()) out = std::string(value);
    return true;
  });
  if (hand_over) return from_raw(text);
  return out;
}

// Takes just the first non-blank line of the block: "description: |", a blank line, "Reviews code"
// and "More" give "Reviews code". A closing "---" reached first ends the search with none.
std::optional<std::string> from_raw(std::string_view text) {
  std::optional<std::string> out;
  bool in_block = false;
  each_line(text, [&](std::string_view line) {
    if (in_block && !line.empty()) {
      if (line != "---") out = std::string(line);
      return true;
    }
    if (is_key_line(line) && (line.back() == '|' || line.back() == '>')) in_block = true;
    return false;
  });
  return out;
}

std::optional<std::string> first_content_line(std::string_view text) {
  std::optional<std::string> out;
  each_line(text, [&](std::string_view line) {
    // Skips headings as well as blank lines and "---", so "# Lint" followed by "Checks style"
    // gives "Checks style".
    if (line.empty() || line.starts_with('#') || line == "---") return false;
    out = std::string(line);
    return true;
  });
  return out;
}

// Counts code points, not bytes, so a cut cannot split a character. A text of 1024 is returned
// whole; one of 1025 keeps its first 1023 and gains "…", which makes 1024 again.
std::string truncate_desc(std::string_view text) {
  std::size_t chars = 0, cut = 0;
  for (std::size_t i = 0; i < text.size();) {
    util::next_code_point(text, i);
    // The cut is noted in passing, before it is known whether the text is too long, so one pass is
    // enough.
    if (++chars == 1023) cut = i;
    if (chars > 1024) return std::string(text.substr(0, cut)) + "…";
  }
  return std::string(text);
}

}  // namespace vesk::skills
