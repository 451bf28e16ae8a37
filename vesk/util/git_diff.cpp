// Relative paths, numstat parsing and git command classification.
#include "vesk/util/git_diff.h"

#include <charconv>

namespace vesk::util::git {
namespace fs = std::filesystem;

// Skips the leading components both paths share, adds one ".." for each component left in `base`,
// then appends the rest of `target`. For "a/b/c" against "a/d" only "a" is shared, so "d" becomes
// ".." and the result is "../b/c".
fs::path rel_path(const fs::path& target, const fs::path& base) {
  auto t = target.begin();
  auto b = base.begin();
  while (t != target.end() && b != base.end() && *t == *b) {
    ++t;
    ++b;
  }
  fs::path out;
  for (; b != base.end(); ++b) out /= "..";
  for (; t != target.end(); ++t) out /= *t;
  return out;
}

namespace {
std::optional<std::uint64_t> count(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit without an error, so the end check rejects "3x"; `ec`
  // covers "-" and overflow.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}
}  // namespace

std::vector<NumstatEntry> parse_numstat(std::string_view text) {
  std::vector<NumstatEntry> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // With no newline left, `nl + 1` would wrap to 0 and return the same text forever.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto t1 = line.find('\t');
    if (t1 == std::string_view::npos) continue;
    const auto t2 = line.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    auto added = count(line.substr(0, t1));
    auto removed = count(line.substr(t1 + 1, t2 - t1 - 1));
    if (!added || !removed) continue;
    // Everything after the second tab is the path, further tabs included.
    out.push_back({std::string(line.substr(t2 + 1)), *added, *removed});
  }
  return out;
}

std::optional<std::string> is_git_operation(std::string_view command) {
  if (command.starts_with("git ")) return "git";
  if (command.starts_with("gh ")) return "gh";
  return std::nullopt;
}

}  // namespace vesk::util::git
