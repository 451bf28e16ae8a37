// What every request body is checked for before its JSON is read into a tree.
#include "vesk/serve/body.h"

#include <fmt/format.h>

#include <cctype>

#include "vesk/util/utf8.h"

namespace vesk::serve::body {

// Screens a request body in two steps around the JSON reader and cleans up the reader's error
// text. The media type is compared without parameters or case, so "Application/Problem+JSON;
// charset=utf-8" passes. The depth check must run before parsing, which recurses per level, and is
// itself a single loop that needs no stack.
bool is_json_content_type(std::string_view value) {
  std::string_view media = value.substr(0, value.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  std::string lower(media);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower == "application/json") return true;
  return lower.starts_with("application/") && lower.ends_with("+json");
}

std::optional<std::string> too_deep(std::string_view text) {
  std::size_t depth = 0;
  std::size_t line = 1, line_start = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '\n':
        ++line;
        line_start = i + 1;
        break;
      case '[':
      case '{':
        // Level 512 still passes and the 513th open bracket is refused. The column counts bytes
        // from 1.
        if (++depth > kMaxDepth)
          return fmt::format("nesting too deep at line {}, column {}: more than {} levels", line,
                             i - line_start + 1, kMaxDepth);
        break;
      case ']':
      case '}':
        // Stray closing brackets stay at zero, since the unsigned depth would otherwise wrap and
        // refuse the next opening one.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

std::string parse_refusal(std::string message) {
  if (util::is_valid_utf8(message)) return message;
  return util::to_utf8_lossy(message);
}

}  // namespace vesk::serve::body
