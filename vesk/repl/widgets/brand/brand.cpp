// Lookup in the brand record.
#include "vesk/repl/widgets/brand/brand.h"

#include "vesk/repl/widgets/brand/active_toml.h"

namespace vesk::repl::widgets::brand {

namespace {

// Answers brand questions by scanning the compiled-in text on each call. The accessors go through
// val_in, which takes the first matching line and cleans its value with this helper; theme and
// accent add their defaults on top.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  std::size_t a = s.find_first_not_of(ws);
  if (a == s.npos) return {};
  std::size_t b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

}  // namespace

std::string val_in(std::string_view record, std::string_view key) {
  std::size_t start = 0;
  while (start <= record.size()) {
    std::size_t nl = record.find('\n', start);
    std::string_view line = record.substr(start, nl == record.npos ? record.npos : nl - start);
    std::size_t lead = line.find_first_not_of(" \t\r\v\f");
    std::string_view text = lead == line.npos ? std::string_view{} : line.substr(lead);
    // A line shorter than the key cannot match, and a commented-out entry fails because its text
    // starts with "#".
    if (text.substr(0, key.size()) == key) {
      std::size_t eq = line.find('=');
      if (eq == line.npos) return "";
      std::string_view v = line.substr(eq + 1);
      // When nothing is found, npos keeps the whole rest. Blanks must go before quotes: "A"
      // followed by a note still ends in a blank here, which would hide the closing quote.
      v = v.substr(0, v.find('='));
      v = v.substr(0, v.find('#'));
      v = trim(v);
      while (!v.empty() && v.front() == '"') v.remove_prefix(1);
      while (!v.empty() && v.back() == '"') v.remove_suffix(1);
      return std::string(v);
    }
    if (nl == record.npos) break;
    start = nl + 1;
  }
  return "";
}

std::string val(std::string_view key) { return val_in(kActiveToml, key); }

std::string name() { return val("name"); }

std::string theme_in(std::string_view record) {
  std::string t = val_in(record, "theme");
  // An empty theme value counts as none.
  return t.empty() ? "red" : t;
}

std::string theme() { return theme_in(kActiveToml); }

std::array<std::uint8_t, 3> accent_rgb() {
  if (theme() == "blue") return {0, 100, 210};
  return {200, 0, 0};
}

}  // namespace vesk::repl::widgets::brand
