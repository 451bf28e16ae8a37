// The project's ignore rules (.veskignore of the working directory, every .gitignore of its
// repository) and the one process-wide matcher the file tools ask.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vesk/context/ignore/gitignore.h"

namespace vesk::context {

enum class IgnoreSource { VeskignoreFile, GitignoreFile };

class IgnoreMatcher {
 public:
  static IgnoreMatcher load(const std::filesystem::path& workdir);
  // Replaces the whole content with the rules read now for `root`.
  void reload(const std::filesystem::path& root);
  // Reloads once when a recorded ignore file changed or vanished.
  void reload_if_stale();
  // Which file kind excludes `path`, if any.
  std::optional<IgnoreSource> is_ignored(const std::filesystem::path& path) const;

  const std::filesystem::path& root() const { return root_; }
  const std::vector<std::pair<std::filesystem::path, ignore::Gitignore>>& gitignores() const {
    return gitignores_;
  }

 private:
  std::filesystem::path root_;
  std::vector<std::pair<std::filesystem::path, ignore::Gitignore>> gitignores_;
  std::optional<ignore::Gitignore> veskignore_;
  std::map<std::filesystem::path, std::filesystem::file_time_type> mtimes_;
};

// Runs `op` on the matcher of `workdir` (canonical when possible), loading or refreshing the
// cached one under the process-wide lock, which is held while `op` runs.
void with_matcher(const std::filesystem::path& workdir,
                  const std::function<void(const IgnoreMatcher&)>& op);

// Loads or refreshes the matcher of `workdir` as with_matcher does, on a thread of its own, and
// returns at once; a use meanwhile waits on the lock for the load to finish. Loading walks the
// whole repository, which in a large checkout costs more than a whole short turn.
void prepare_matcher(const std::filesystem::path& workdir);

// "path excluded by .veskignore" / "path excluded by .gitignore" when the rules exclude `path`.
std::optional<std::string> check_path(const std::filesystem::path& workdir,
                                      const std::filesystem::path& path);
bool is_ignored(const std::filesystem::path& workdir, const std::filesystem::path& path);
std::string exclusion_message(IgnoreSource source);

namespace ignore::rules {

// `.gitignore` files from `dir` down to 32 levels below it; `.git` and links are not entered.
void collect_inner(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out,
                   int depth);
// The repository search of `reload`: every `.gitignore` of the repository holding `path`.
void collect_gitignore_files(const std::filesystem::path& path,
                             std::vector<std::filesystem::path>& out);
// A matcher rooted at the file's directory; an unopenable file gives one without patterns.
std::expected<Gitignore, std::string> load_gitignore_file(const std::filesystem::path& file);
// The verdict for `path`, then for its ancestors up to (not including) the matcher's own
// directory: true at the first Ignore.
bool matches_ignore(const Gitignore& m, const std::filesystem::path& path);
bool is_match_ignore(const Gitignore& m, const std::filesystem::path& path);
std::expected<std::filesystem::file_time_type, std::error_code> file_mtime(
    const std::filesystem::path& path);

}  // namespace ignore::rules
}  // namespace vesk::context
