// Repository discovery by walking up to the nearest `.git` entry.
#include "vesk/util/git_discovery.h"

#include <fstream>
#include <string>

namespace vesk::util::git {
namespace fs = std::filesystem;

std::optional<fs::path> find_git_root(const fs::path& path) {
  for (fs::path dir = path;; dir = dir.parent_path()) {
    fs::path dot_git = dir / ".git";
    std::error_code ec;
    auto st = fs::symlink_status(dot_git, ec);
    if (!ec && fs::exists(st)) {
      if (fs::is_directory(dot_git, ec)) return dir;
      std::ifstream in(dot_git);
      std::string first;
      if (!in || !std::getline(in, first)) return std::nullopt;
      constexpr std::string_view kPrefix = "gitdir: ";
      if (!first.starts_with(kPrefix)) return std::nullopt;
      std::string target = first.substr(kPrefix.size());
      if (target.ends_with('\r')) target.pop_back();
      return fs::path(target).parent_path().parent_path();
    }
    if (!dir.has_relative_path() || dir.parent_path() == dir) return std::nullopt;
  }
}

}  // namespace vesk::util::git
