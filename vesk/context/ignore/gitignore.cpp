// gitignore pattern parsing and path-mode wildcard matching.
#include "vesk/context/ignore/gitignore.h"

#include <cctype>
#include <vector>

namespace vesk::context::ignore {
namespace fs = std::filesystem;
namespace {

// Turns the lines of one ignore file into patterns and judges a path by the last pattern that
// hits. Gitignore::build trims and classifies the lines and runs check_pattern on each glob, so
// matched works only on globs whose classes close and whose escapes are complete. matched cuts the
// path down to the part below dir_ and hands that, or its last component, to wildmatch. There wm
// and wm_from call each other to try the places where a star can end, sharing one Memo of dead
// ends per wildmatch call.
bool posix_class(std::string_view name, unsigned char c) {
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  return false;
}

// Index just past the class opening at `p` ('['), or npos when it never closes.
std::size_t class_end(std::string_view pat, std::size_t p) {
  std::size_t i = p + 1;
  if (i < pat.size() && (pat[i] == '!' || pat[i] == '^')) ++i;
  // A "]" right after the opening or its negation is a member, not the end: "[]a]" at index 0
  // closes at index 3, so the result is 4.
  if (i < pat.size() && pat[i] == ']') ++i;
  while (i < pat.size() && pat[i] != ']') {
    if (pat[i] == '[' && i + 1 < pat.size() && pat[i + 1] == ':') {
      std::size_t close = pat.find(":]", i + 2);
      if (close != std::string_view::npos) {
        i = close + 2;
        continue;
      }
    }
    if (pat[i] == '\\' && i + 1 < pat.size()) ++i;
    ++i;
  }
  return i < pat.size() ? i + 1 : std::string_view::npos;
}

// Takes the text between the brackets, so "[!a-c]" arrives as "!a-c". All members are scanned
// before the negation flips the result.
bool class_matches(std::string_view body, unsigned char c) {
  bool negate = false;
  std::size_t i = 0;
  if (i < body.size() && (body[i] == '!' || body[i] == '^')) {
    negate = true;
    ++i;
  }
  bool hit = false;
  bool first = true;
  while (i < body.size()) {
    if (!first && body[i] == ']') break;
    first = false;
    if (body[i] == '[' && i + 1 < body.size() && body[i + 1] == ':') {
      std::size_t close = body.find(":]", i + 2);
      if (close != std::string_view::npos) {
        if (posix_class(body.substr(i + 2, close - i - 2), c)) hit = true;
        i = close + 2;
        continue;
      }
    }
    unsigned char lo = static_cast<unsigned char>(body[i]);
    if (lo == '\\' && i + 1 < body.size()) lo = static_cast<unsigned char>(body[++i]);
    ++i;
    unsigned char hi = lo;
    // A "-" makes a range only when a character follows; in "a-" it is a plain member. For "a-c",
    // i is 1 here, hi becomes 'c' and i moves on to 3.
    if (i + 1 < body.size() && body[i] == '-' && body[i + 1] != ']') {
      hi = static_cast<unsigned char>(body[i + 1]);
      if (hi == '\\' && i + 2 < body.size()) hi = static_cast<unsigned char>(body[++i + 1]);
      i += 2;
    }
    if (lo <= c && c <= hi) hit = true;
  }
  return hit != negate;
}

// States (pattern index, text index) already known not to match. Each is tried at most once, so
// a pattern with many stars stays polynomial instead of backtracking exponentially.
struct Memo {
  // Both indices may stand one past the end, so each dimension has an extra slot: a pattern of 3
  // and a text of 5 take 4 * 6 entries.
  std::size_t cols;
  std::vector<bool> failed;
  Memo(std::size_t p, std::size_t t) : cols(t + 1), failed((p + 1) * (t + 1), false) {}
  std::vector<bool>::reference at(std::size_t p, std::size_t t) { return failed[p * cols + t]; }
};

bool wm(std::string_view pat, std::size_t p, std::string_view text, std::size_t t, Memo& memo);

// Walks pattern and text in step and recurses only where a star leaves a choice. Success needs the
// whole text used up, not just a prefix.
bool wm_from(std::string_view pat, std::size_t p, std::string_view text, std::size_t t,
             Memo& memo) {
  while (p < pat.size()) {
    char pc = pat[p];
    if (pc == '*') {
      bool whole = (p == 0 || pat[p - 1] == '/') && p + 1 < pat.size() && pat[p + 1] == '*' &&
                   (p + 2 == pat.size() || pat[p + 2] == '/');
      if (whole) {
        std::size_t q = p + 2;
        if (q == pat.size()) return true;
        // "**/": zero or more leading directories.
        for (std::size_t k = t; k <= text.size(); ++k) {
          if ((k == t || text[k - 1] == '/') && wm(pat, q + 1, text, k, memo)) return true;
        }
        return false;
      }
      while (p < pat.size() && pat[p] == '*') ++p;
      for (std::size_t k = t;; ++k) {
        if (wm(pat, p, text, k, memo)) return true;
        if (k >= text.size() || text[k] == '/') return false;
      }
    }
    // Stars are handled above this test because they can match nothing: "a*" must still fit "a"
    // when t is already 1.
    if (t >= text.size()) return false;
    if (pc == '?') {
      if (text[t] == '/') return false;
      ++p;
      ++t;
    } else if (pc == '[') {
      std::size_t end = class_end(pat, p);
      if (end == std::string_view::npos) return false;
      if (text[t] == '/') return false;
      // The length leaves out both brackets: "[a-c]" at p = 0 has end = 5 and a body of 3
      // characters.
      if (!class_matches(pat.substr(p + 1, end - p - 2), static_cast<unsigned char>(text[t])))
        return false;
      p = end;
      ++t;
    } else {
      if (pc == '\\' && p + 1 < pat.size()) pc = pat[++p];
      if (pc != text[t]) return false;
      ++p;
      ++t;
    }
  }
  return t == text.size();
}

bool wm(std::string_view pat, std::size_t p, std::string_view text, std::size_t t, Memo& memo) {
  if (memo.at(p, t)) return false;
  if (wm_from(pat, p, text, t, memo)) return true;
  // Only failures need recording, since a success returns straight up through every caller.
  memo.at(p, t) = true;
  return false;
}

// The problem with one pattern, or empty when it is valid.
std::string check_pattern(std::string_view pat) {
  for (std::size_t i = 0; i < pat.size(); ++i) {
    if (pat[i] == '\\') {
      if (i + 1 == pat.size()) return "dangling '\\'";
      ++i;
    } else if (pat[i] == '[') {
      std::size_t end = class_end(pat, i);
      if (end == std::string_view::npos) return "unclosed character class; missing ']'";
      // Lands on the closing "]" so that the loop's own step moves past it and the class body is
      // not checked as plain pattern text.
      i = end - 1;
    }
  }
  return {};
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text) {
  Memo memo(pattern.size(), text.size());
  return wm(pattern, 0, text, 0, memo);
}

std::expected<Gitignore, std::string> Gitignore::build(fs::path dir,
                                                       const std::vector<std::string>& lines) {
  Gitignore g;
  // matched compares component by component, so a leading "." would never equal the first
  // component of a path written "src/a".
  if (dir.native().starts_with("./")) dir = fs::path(dir.native().substr(2));
  g.dir_ = std::move(dir);
  std::string problems;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    std::string line = lines[n];
    if (line.ends_with('\r')) line.pop_back();
    if (line.empty() || line.starts_with('#')) continue;
    // Trailing blanks go unless escaped with a backslash.
    while (!line.empty() && line.back() == ' ') {
      std::size_t bs = 0;
      for (std::size_t k = line.size() - 1; k > 0 && line[k - 1] == '\\'; --k) ++bs;
      // An odd run of backslashes escapes the blank; in an even run they escape each other, and
      // the blank is dropped.
      if (bs % 2 == 1) break;
      line.pop_back();
    }
    Pattern pat;
    std::string_view s = line;
    if (s.starts_with('!')) {
      pat.negated = true;
      s.remove_prefix(1);
    } else if (s.starts_with("\\!") || s.starts_with("\\#")) {
      s.remove_prefix(1);
    }
    // The closing slash must go before the search for other slashes: "build/" then stays
    // unanchored and fits a directory of that name at any depth, while "src/gen" and "/build" are
    // anchored.
    if (s.ends_with('/') && !s.ends_with("\\/")) {
      pat.dir_only = true;
      s.remove_suffix(1);
    }
    if (s.empty()) continue;
    if (s.find('/') != std::string_view::npos) pat.anchored = true;
    if (s.starts_with('/')) s.remove_prefix(1);
    if (s.empty()) continue;
    if (std::string why = check_pattern(s); !why.empty()) {
      if (!problems.empty()) problems += "; ";
      problems +=
          "line " + std::to_string(n + 1) + ": error parsing glob '" + std::string(s) + "': " + why;
      continue;
    }
    pat.glob = std::string(s);
    g.patterns_.push_back(std::move(pat));
  }
  if (!problems.empty()) return std::unexpected(problems);
  return g;
}

// Judges the path itself and not the directories above it, so a file inside an ignored directory
// gets None unless a pattern hits the file too. The caller supplies is_dir, as nothing here
// touches the disk.
Verdict Gitignore::matched(const fs::path& path, bool is_dir) const {
  // Component-wise: the path must lie strictly below dir_.
  auto d = dir_.begin(), de = dir_.end();
  auto p = path.begin(), pe = path.end();
  for (; d != de; ++d, ++p) {
    if (d->empty()) continue;  // a trailing separator of the directory
    if (p == pe || *p != *d) return Verdict::None;
  }
  std::string rel;
  for (; p != pe; ++p) {
    if (p->empty()) continue;
    if (!rel.empty()) rel += '/';
    rel += p->native();
  }
  if (rel.empty()) return Verdict::None;
  std::string_view base = rel;
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  // Walks backwards so that later lines win: with "*.log" followed by "!keep.log", keep.log meets
  // the negated pattern first and is whitelisted.
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    bool hit = it->anchored ? wildmatch(it->glob, rel) : wildmatch(it->glob, base);
    if (hit) return it->negated ? Verdict::Whitelist : Verdict::Ignore;
  }
  return Verdict::None;
}

}  // namespace vesk::context::ignore
