// One ignore file's patterns in git's gitignore format, answering for a single path.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::context::ignore {

enum class Verdict { None, Ignore, Whitelist };

class Gitignore {
 public:
  // Patterns relative to `dir`, one per line in file order. Fails, naming every bad line, when
  // any line is not a valid pattern (an unclosed "[" class, a dangling "\").
  static std::expected<Gitignore, std::string> build(std::filesystem::path dir,
                                                     const std::vector<std::string>& lines);

  // The last pattern that matches `path` itself decides; paths outside `dir` never match.
  Verdict matched(const std::filesystem::path& path, bool is_dir) const;
  const std::filesystem::path& dir() const { return dir_; }
  std::size_t size() const { return patterns_.size(); }

 private:
  struct Pattern {
    std::string glob;
    bool negated = false;
    bool dir_only = false;
    bool anchored = false;  // held a "/" before its end: matched against the whole relative path
  };
  std::filesystem::path dir_;
  std::vector<Pattern> patterns_;
};

// git's wildmatch in path mode: "*", "?" and classes stop at "/", "**" spans directories when it
// is a whole component, "\" escapes.
bool wildmatch(std::string_view pattern, std::string_view text);

}  // namespace vesk::context::ignore
