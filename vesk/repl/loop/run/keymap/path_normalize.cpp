/*
 * Reduces pasted text to at most one path. The text is trimmed, then tested for a drive or network
 * prefix behind one pair of outer quotes, and only otherwise split into shell words, of which
 * there must be exactly one. The prefix test has to come first because the split consumes
 * backslashes. Malformed quoting and text of several words both end as an absent result.
 */
#include "vesk/repl/loop/run/keymap/path_normalize.h"

namespace vesk::repl::loop::run::keymap::path_normalize {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
// Narrower than is_blank: a vertical tab or form feed is trimmed at the ends of a paste but stays
// part of a word in the middle.
bool is_word_break(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<std::vector<std::string>> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;  // a word has begun (an empty quoted pair is a word too)
  enum class Q { None, Single, Double } q = Q::None;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (q) {
      case Q::Single:
        if (c == '\'') {
          q = Q::None;
        } else {
          word += c;
        }
        break;
      case Q::Double:
        if (c == '"') {
          q = Q::None;
        } else if (c == '\\' && i + 1 < text.size() &&
                   (text[i + 1] == '"' || text[i + 1] == '\\')) {
          // The extra step of `i` keeps an escaped quote from closing the pair. Before other
          // characters the backslash itself is kept, so \n in double quotes stays two characters.
          word += text[++i];
        } else if (c == '\\' && i + 1 == text.size()) {
          return std::nullopt;
        } else {
          word += c;
        }
        break;
      case Q::None:
        if (is_word_break(c)) {
          if (in_word) words.push_back(std::move(word));
          // A moved-from string has an unspecified value, so it is cleared before the next word.
          word.clear();
          in_word = false;
        } else if (c == '\\') {
          if (i + 1 == text.size()) return std::nullopt;
          word += text[++i];
          in_word = true;
        } else if (c == '\'') {
          q = Q::Single;
          in_word = true;
        } else if (c == '"') {
          q = Q::Double;
          in_word = true;
        } else {
          word += c;
          in_word = true;
        }
        break;
    }
  }
  if (q != Q::None) return std::nullopt;
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::optional<std::filesystem::path> normalize_pasted_path(std::string_view text) {
  const std::string_view t = trim(text);
  std::string_view unquoted = t;
  // The length test keeps a lone quote character from counting as both ends.
  if (t.size() >= 2 &&
      ((t.front() == '\'' && t.back() == '\'') || (t.front() == '"' && t.back() == '"'))) {
    unquoted = t.substr(1, t.size() - 2);
  }
  // Drive and network paths keep their backslashes as separators, so no escape processing.
  if (unquoted.size() >= 3 && is_ascii_letter(unquoted[0]) && unquoted[1] == ':' &&
      (unquoted[2] == '/' || unquoted[2] == '\\')) {
    return std::filesystem::path(std::string(unquoted));
  }
  if (unquoted.starts_with("\\\\")) return std::filesystem::path(std::string(unquoted));
  // The words of the pasted text itself: its quotes are what hold a path with spaces together.
  auto words = split_words(t);
  // Blank text gives zero words and is refused like text with two.
  if (!words || words->size() != 1) return std::nullopt;
  return std::filesystem::path(std::move(words->front()));
}

}  // namespace vesk::repl::loop::run::keymap::path_normalize
