// Shell-style glob expansion over the file system: "*", "?" and "[...]" within one path
// component, "**" as a whole component for any number of directory levels.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::search {

// A parsed pattern; matching is case-sensitive and "*" also matches names that begin with ".".
class GlobPattern {
 public:
  // Fails with "Pattern syntax error near position {}: {}" for an unclosed class, an inverted
  // range, "***" or a "**" that is not a whole component.
  static std::expected<GlobPattern, std::string> parse(std::string_view pattern);

  // Walks the matches: entries of each directory in name order, depth first. Unreadable
  // entries are skipped. The visitor returns false to stop the walk.
  void walk(const std::function<bool(const std::filesystem::path&)>& visit) const;

  // Whether one path component matches one non-"**" pattern component.
  static bool match_component(std::string_view pattern, std::string_view name);

 private:
  std::string fixed_;                   // leading components without wildcards
  std::vector<std::string> components;  // the rest, "**" kept as its own component
};

// All matches in walk order.
std::vector<std::filesystem::path> glob_paths(const GlobPattern& pattern);

}  // namespace vesk::search
