// Glob parsing and the depth-first, name-ordered walk over the matches.
#include "vesk/search/glob.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>

namespace vesk::search {
namespace fs = std::filesystem;
namespace {

// One code point from `s` at `i` (bytes that are not valid UTF-8 count as themselves).
char32_t next_cp(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 110xxxxx is two bytes, 1110xxxx three, 11110xxx four; anything
  // else is taken as one. The caller must ensure that i is inside s.
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (i + len > s.size()) len = 1;
  // The mask keeps the payload bits of the lead byte. For C3 A9, len is 2, so C3 & 1F gives 3, and
  // the loop then makes (3 << 6) | 29 = E9 in hexadecimal.
  char32_t cp = len == 1 ? c : c & (0x7f >> len);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    // A broken sequence falls back to its first byte alone, so i moves by one and the following
    // bytes are read on their own.
    if ((cc & 0xc0) != 0x80) {
      len = 1;
      cp = c;
      break;
    }
    cp = (cp << 6) | (cc & 0x3f);
  }
  i += len;
  return cp;
}

// Matches the class starting after '[' at `p`; sets `end` past its ']'. The pattern was
// validated at parse time, so a closing bracket exists.
bool match_class(std::string_view pat, std::size_t p, char32_t c, std::size_t& end) {
  bool negate = false;
  if (p < pat.size() && (pat[p] == '!' || pat[p] == '^')) {
    negate = true;
    ++p;
  }
  bool hit = false;
  bool first = true;
  // The first flag lets a ']' directly after the bracket or the negation sign count as a member
  // instead of closing the class.
  while (p < pat.size() && (first || pat[p] != ']')) {
    first = false;
    char32_t lo = next_cp(pat, p);
    char32_t hi = lo;
    // A '-' just before the closing bracket is an ordinary member, so "[a-]" accepts a and the
    // hyphen.
    if (p + 1 < pat.size() && pat[p] == '-' && pat[p + 1] != ']') {
      ++p;
      hi = next_cp(pat, p);
    }
    if (lo <= c && c <= hi) hit = true;
  }
  end = p + 1;
  // With "[!a-c]" and the character b, hit and negate are both true, so the result is false.
  return hit != negate;
}

// States (pattern index, name index) known not to match: each is tried once, so a pattern
// with many stars cannot backtrack exponentially.
struct Memo {
  std::size_t cols;
  std::vector<bool> failed;
  // Both indices can equal their string's length, hence one extra row and one extra column.
  Memo(std::size_t p, std::size_t n) : cols(n + 1), failed((p + 1) * (n + 1), false) {}
  std::vector<bool>::reference at(std::size_t p, std::size_t n) { return failed[p * cols + n]; }
};

bool match_at(std::string_view pat, std::size_t p, std::string_view name, std::size_t n,
              Memo& memo);

// Walks pattern and name in step and branches only at a star, where match_at tries the remaining
// pattern at later positions of the name. A star at the end accepts whatever is left without
// looking at it.
bool match_from(std::string_view pat, std::size_t p, std::string_view name, std::size_t n,
                Memo& memo) {
  while (p < pat.size()) {
    char pc = pat[p];
    if (pc == '*') {
      while (p < pat.size() && pat[p] == '*') ++p;
      if (p == pat.size()) return true;
      for (std::size_t k = n; k <= name.size(); ++k)
        if (match_at(pat, p, name, k, memo)) return true;
      return false;
    }
    if (n >= name.size()) return false;
    if (pc == '?') {
      next_cp(name, n);
      ++p;
    } else if (pc == '[') {
      std::size_t end = 0;
      char32_t c = next_cp(name, n);
      if (!match_class(pat, p + 1, c, end)) return false;
      p = end;
    } else {
      if (pc != name[n]) return false;
      ++p;
      ++n;
    }
  }
  // The name has to be used up too, otherwise "ab" would match "abc".
  return n == name.size();
}

bool match_at(std::string_view pat, std::size_t p, std::string_view name, std::size_t n,
              Memo& memo) {
  if (memo.at(p, n)) return false;
  if (match_from(pat, p, name, n, memo)) return true;
  // Only failures need recording, because the first success ends the whole search.
  memo.at(p, n) = true;
  return false;
}

// There is no escape character: a literal star has to be written as "[*]", which counts as a
// wildcard component.
bool has_wildcard(std::string_view c) { return c.find_first_of("*?[") != std::string_view::npos; }

// The listing is read completely before anything is visited, so a visitor that changes the
// directory does not disturb the iteration. Names are compared by their native bytes, which puts B
// before a. A read error keeps the entries gathered so far.
std::vector<fs::directory_entry> sorted_entries(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  while (!ec && it != end) {
    out.push_back(*it);
    it.increment(ec);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  return out;
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling symbolic link still counts as
  // existing.
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

struct Walker {
  const std::vector<std::string>& comps;
  const std::function<bool(const fs::path&)>& visit;
  // Directories on the current recursion path, so a link back up cannot loop forever.
  std::set<std::pair<dev_t, ino_t>> active;
  bool stopped = false;

  bool emit(const fs::path& p) {
    // The stopped flag latches: once the visitor has returned false it is not called again, and
    // the loops check the flag to unwind.
    if (!stopped && !visit(p)) stopped = true;
    return !stopped;
  }

  // `dir` has matched every component before `idx`.
  void from(const fs::path& dir, std::size_t idx) {
    if (stopped) return;
    if (idx == comps.size()) {
      emit(dir);
      return;
    }
    const std::string& c = comps[idx];
    if (c == "**") {
      descend(dir, idx);
      return;
    }
    if (!has_wildcard(c)) {
      fs::path next = dir / c;
      // A literal component is probed directly instead of listing the directory. In the middle of
      // a pattern it has to be a directory; as the last one it only has to exist.
      if (idx + 1 == comps.size() ? entry_exists(next) : is_dir(next)) from(next, idx + 1);
      return;
    }
    if (!is_dir(dir)) return;
    for (const auto& e : sorted_entries(dir)) {
      if (stopped) return;
      if (GlobPattern::match_component(c, e.path().filename().native())) from(e.path(), idx + 1);
    }
  }

  // "**" at `idx` stands for `dir` and any number of directories below it.
  void descend(const fs::path& dir, std::size_t idx) {
    struct stat st;
    // stat follows links, so a link to an ancestor yields the ancestor's own device and inode, and
    // the insert below refuses it.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    auto key = std::make_pair(st.st_dev, st.st_ino);
    if (!active.insert(key).second) return;
    bool last = idx + 1 == comps.size();
    for (const auto& e : sorted_entries(dir)) {
      if (stopped) break;
      const fs::path& p = e.path();
      // A final "**" reports every entry beneath dir, plain files included, but not dir itself.
      if (last) {
        emit(p);
      } else {
        const std::string& next = comps[idx + 1];
        bool hit = has_wildcard(next) ? GlobPattern::match_component(next, p.filename().native())
                                      : p.filename() == next;
        if (hit && next != "**") from(p, idx + 2);
      }
      std::error_code ec;  // the listing's own file type spares a stat for plain files
      if (!stopped && e.is_directory(ec)) descend(p, idx);
    }
    // The key leaves the set on the way out, so a directory reached through two separate links is
    // walked under both; only a cycle on the current path is cut.
    active.erase(key);
  }
};

}  // namespace

bool GlobPattern::match_component(std::string_view pattern, std::string_view name) {
  // The memo's indices are valid for this one pair of strings, so each call needs a fresh one.
  Memo memo(pattern.size(), name.size());
  return match_at(pattern, 0, name, 0, memo);
}

std::expected<GlobPattern, std::string> GlobPattern::parse(std::string_view pattern) {
  auto error = [](std::size_t pos, const char* msg) {
    return std::unexpected("Pattern syntax error near position " + std::to_string(pos) + ": " +
                           msg);
  };
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '*') {
      std::size_t run = 1;
      while (i + run < pattern.size() && pattern[i + run] == '*') ++run;
      if (run > 2) return error(i, "wildcards are either regular `*` or recursive `**`");
      if (run == 2) {
        bool start_ok = i == 0 || pattern[i - 1] == '/';
        bool end_ok = i + 2 == pattern.size() || pattern[i + 2] == '/';
        if (!start_ok || !end_ok)
          return error(i, "recursive wildcards must form a single path component");
      }
      i += run - 1;
    } else if (c == '[') {
      std::size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
      if (j < pattern.size() && pattern[j] == ']') ++j;  // a leading ']' is literal
      bool closed = false;
      for (; j < pattern.size(); ++j) {
        // A class may not span a slash, because the pattern is later split at slashes and would be
        // cut inside the brackets.
        if (pattern[j] == '/') break;
        if (pattern[j] == ']') {
          closed = true;
          break;
        }
        if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
          // Copies are advanced so that j stays put until the range is accepted; j then lands on
          // the last byte of the upper bound and the loop steps past it.
          std::size_t a = j, b = j + 2;
          char32_t lo = next_cp(pattern, a);
          char32_t hi = next_cp(pattern, b);
          if (hi < lo) return error(i, "invalid range pattern");
          j = b - 1;
        }
      }
      if (!closed) return error(i, "invalid range pattern");
      i = j;
    }
  }
  GlobPattern g;
  std::string_view rest = pattern;
  // Empty parts are dropped below, so the leading slash has to be kept here or an absolute pattern
  // would become relative.
  if (rest.starts_with('/')) g.fixed_ = "/";
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= rest.size()) {
    std::size_t slash = rest.find('/', pos);
    if (slash == std::string_view::npos) slash = rest.size();
    std::string part(rest.substr(pos, slash - pos));
    if (!part.empty()) parts.push_back(std::move(part));
    pos = slash + 1;
  }
  std::size_t k = 0;
  fs::path fixed = g.fixed_;
  for (; k < parts.size() && !has_wildcard(parts[k]); ++k) fixed /= parts[k];
  g.fixed_ = fixed.string();
  g.components.assign(parts.begin() + k, parts.end());
  return g;
}

void GlobPattern::walk(const std::function<bool(const fs::path&)>& visit) const {
  Walker w{components, visit, {}, false};
  fs::path start = fixed_.empty() ? fs::path(".") : fs::path(fixed_);
  // Without any wildcard there is nothing to list, and the pattern names at most one path.
  if (components.empty()) {
    if (entry_exists(start)) w.emit(start);
    return;
  }
  w.from(start, 0);
}

std::vector<fs::path> glob_paths(const GlobPattern& pattern) {
  std::vector<fs::path> out;
  pattern.walk([&](const fs::path& p) {
    out.push_back(p);
    return true;
  });
  return out;
}

}  // namespace vesk::search
