// Escape-sequence stripping. Working on bytes is exact here: every byte the rules look at is
// ASCII, and the bytes of a multi-byte character are never ASCII.
#include "vesk/repl/term/ansi.h"

namespace vesk::repl::term {

namespace {
bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
}  // namespace

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\x1b') {
      out += text[i++];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && !ascii_letter(text[j])) ++j;
      i = j < text.size() ? j + 1 : text.size();
      continue;
    }
    ++i;  // the next character is examined on its own
  }
  return out;
}

}  // namespace vesk::repl::term
