// Lexical path handling: tilde expansion, normalisation, relative display and head limits.
#include "vesk/util/path.h"

#include <algorithm>
#include <system_error>

#include "vesk/util/platform.h"
#include "vesk/util/utf8.h"

namespace vesk::util {

namespace fs = std::filesystem;

fs::path expand_path(std::string_view arg, const fs::path& cwd) {
  if (!arg.empty() && arg.front() == '~') {
    const auto home = platform::home_dir();
    if (home && (arg.size() == 1 || arg[1] == '/')) {
      std::string home_text = home->string();
      if (!is_valid_utf8(home_text)) home_text = "/";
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

std::optional<std::string> relativize(const fs::path& root, const fs::path& path) {
  std::error_code ec;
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
  const std::size_t limit = head_limit.value_or(default_limit);
  if (limit == 0) return {std::move(items), std::nullopt};
  const std::size_t total = items.size();
  const std::size_t begin = std::min(offset, total);
  const std::size_t end = begin + std::min(limit, total - begin);
  std::vector<std::string> kept(std::make_move_iterator(items.begin() + begin),
                                std::make_move_iterator(items.begin() + end));
  // offset + limit < total, written so that neither sum can wrap around.
  const bool cut = offset < total && limit < total - offset;
  return {std::move(kept), cut ? std::optional<std::size_t>(limit) : std::nullopt};
}

}  // namespace vesk::util
