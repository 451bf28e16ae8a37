// Lexical path handling: tilde expansion, normalisation, relative display and head limits.
#include "vesk/util/path.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <system_error>

#include "vesk/util/platform.h"
#include "vesk/util/utf8.h"

namespace vesk::util {

namespace fs = std::filesystem;

fs::path expand_path(std::string_view arg, const fs::path& cwd) {
  if (!arg.empty() && arg.front() == '~') {
    const auto home = platform::home_dir();
    // Only "~" alone or "~/" means the home directory; "~bob" falls through to the literal case.
    if (home && (arg.size() == 1 || arg[1] == '/')) {
      std::string home_text = home->string();
      if (!is_valid_utf8(home_text)) home_text = "/";
      // Joined as text on purpose: for "~/src" the remainder is "/src", and the path operator
      // would treat that as absolute and drop the home directory.
      return normalize(fs::path(home_text + std::string(arg.substr(1))));
    }
    // No home, or "~user" / "~\x": taken literally under the working directory.
    return normalize(cwd / fs::path(arg));
  }
  const fs::path p(arg);
  if (p.is_absolute()) return normalize(p);
  return normalize(cwd / p);
}

fs::path normalize(const fs::path& path) {
  std::vector<fs::path> names;
  // Iterating only the relative part keeps the root out of `names`, so ".." can never remove it:
  // "/../x" gives "/x". The root is put back at the end.
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(part);
  }
  fs::path out = path.root_path();
  for (const auto& n : names) out /= n;
  return out;
}

bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    // Running out of components first also means outside: "/a" is not within "/a/b".
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::expected<fs::path, std::error_code> resolve_links(const fs::path& path) {
  // The system's own limit on the links one lookup follows (MAXSYMLINKS).
  constexpr int kMaxLinks = 40;
  const fs::path relative = path.relative_path();
  // Components still to be looked up, taken from the front; `out` holds the part already resolved.
  std::deque<fs::path> rest(relative.begin(), relative.end());
  std::error_code cwd_error;
  // A relative path starts where the system starts it.
  fs::path out = path.is_absolute() ? path.root_path() : fs::current_path(cwd_error);
  if (cwd_error) return std::unexpected(cwd_error);
  int links = 0;
  while (!rest.empty()) {
    const fs::path part = std::move(rest.front());
    rest.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Since `out` has its links resolved, this is the real parent: if dir-link leads to
      // real/deep, "dir-link/../x" becomes "real/x", where normalize would give "x".
      out = out.parent_path();
      continue;
    }
    fs::path next = out / part;
    std::error_code ec;
    // A component that does not exist is not a link either, so it is kept as written and a path to
    // a new file still resolves. The error code is left unread for that reason.
    if (!fs::is_symlink(fs::symlink_status(next, ec))) {
      out = std::move(next);
      continue;
    }
    // Counts links over the whole lookup: 40 are followed, the 41st ends it. This is what stops
    // two links that point at each other.
    if (++links > kMaxLinks)
      return std::unexpected(std::error_code(ELOOP, std::generic_category()));
    const fs::path target = fs::read_symlink(next, ec);
    if (ec) return std::unexpected(ec);
    // The target's components take the link's place; a relative one starts beside the link.
    const fs::path target_parts = target.relative_path();
    // Putting the target in front of the remaining components means its own links are followed
    // too: with "chain" leading to "dir-link/t.txt", dir-link is looked up next, then t.txt.
    rest.insert(rest.begin(), target_parts.begin(), target_parts.end());
    // For a relative target `out` is left alone, as it still names the folder that contains the
    // link.
    if (target.is_absolute()) out = target.root_path();
  }
  return out;
}

std::optional<std::string> relativize(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  // canonical fails on a missing path, which is how absence of either argument becomes nullopt.
  const fs::path croot = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path cpath = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  auto r = croot.begin();
  auto p = cpath.begin();
  for (; r != croot.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator yields an empty last component
    if (p == cpath.end() || *r != *p) return std::nullopt;
  }
  std::string rest;
  // `p` now stands at the first component below the root; if the paths are equal nothing is left
  // and the result is present but empty.
  for (; p != cpath.end(); ++p) {
    if (p->empty()) continue;
    if (!rest.empty()) rest += '/';
    rest += p->string();
  }
  if (!is_valid_utf8(rest)) return std::nullopt;
  std::replace(rest.begin(), rest.end(), '\\', '/');
  return rest;
}

HeadLimited apply_head_limit(std::vector<std::string> items, std::optional<std::size_t> head_limit,
                             std::size_t offset, std::size_t default_limit) {
  // A given limit of 0 is still a value, so it overrides the default and means no limit.
  const std::size_t limit = head_limit.value_or(default_limit);
  if (limit == 0) return {std::move(items), std::nullopt};
  const std::size_t total = items.size();
  const std::size_t begin = std::min(offset, total);
  // Both ends are clamped to the list: 5 items, offset 3 and limit 2 give 3 to 5, while offset 9
  // gives the empty range 5 to 5.
  const std::size_t end = begin + std::min(limit, total - begin);
  std::vector<std::string> kept(std::make_move_iterator(items.begin() + begin),
                                std::make_move_iterator(items.begin() + end));
  // offset + limit < total, written so that neither sum can wrap around.
  const bool cut = offset < total && limit < total - offset;
  // The limit is reported only if it cut something: 5 items, offset 1 and limit 2 leave two out,
  // but offset 3 leaves none.
  return {std::move(kept), cut ? std::optional<std::size_t>(limit) : std::nullopt};
}

}  // namespace vesk::util
