// Loading, staleness and the verdict order of the project's ignore rules.
#include "vesk/context/ignore/matcher.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "vesk/util/git_discovery.h"
#include "vesk/util/utf8.h"

namespace vesk::context {
namespace fs = std::filesystem;
using ignore::Gitignore;
using ignore::Verdict;

namespace {

// Keeps one matcher for the current project directory and answers whether a path is excluded. A
// load collects the .gitignore files of the enclosing repository, parses them from the outermost
// directory inwards, adds the project's own .veskignore and notes modification times. Queries go
// through with_matcher, which under one lock reloads a stale matcher or builds one for a new
// directory, then runs the caller's function on it. prepare_matcher does the same work ahead of
// time on a detached thread.
constexpr int kMaxDepth = 32;

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

bool is_dir_on_disk(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Component-wise prefix test: `dir` is `path` or one of its ancestors.
bool is_within(const fs::path& dir, const fs::path& path) {
  auto d = dir.begin(), p = path.begin();
  for (; d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;
    if (p == path.end() || *d != *p) return false;
  }
  return true;
}

// A parent sorts before everything below it because its components are a prefix of theirs; the
// override order in IgnoreMatcher::is_ignored depends on this.
bool component_less(const fs::path& a, const fs::path& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// The root is stored in canonical form, so different spellings of one directory share the cached
// matcher.
struct Cached {
  fs::path root;
  IgnoreMatcher matcher;
};
// Never destroyed: a load started beside a turn may still be walking the tree when the process
// ends, and must not find the lock and the matcher torn down under it.
struct Shared {
  std::mutex mutex;
  std::optional<Cached> cached;
  std::atomic<bool> loading{false};
};
Shared& shared() {
  static Shared* s = new Shared;
  return *s;
}

}  // namespace

namespace ignore::rules {

void collect_inner(const fs::path& dir, std::vector<fs::path>& out, int depth) {
  // The starting directory has depth 0, so a .gitignore at depth 32 is still collected and one at
  // depth 33 is not.
  if (depth > kMaxDepth) return;
  std::error_code ec;
  fs::path gi = dir / ".gitignore";
  if (fs::is_regular_file(gi, ec)) out.push_back(gi);
  fs::directory_iterator it(dir, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    std::error_code e2;
    // Symbolic links are not followed, which keeps the walk inside the tree and free of cycles.
    if (it->is_symlink(e2) || !it->is_directory(e2)) continue;
    if (it->path().filename() == ".git") continue;
    collect_inner(it->path(), out, depth + 1);
  }
}

void collect_gitignore_files(const fs::path& path, std::vector<fs::path>& out) {
  if (auto top = util::git::find_git_root(path)) collect_inner(*top, out, 0);
}

// A file that cannot be opened gives an empty but valid rule set. A line that is not UTF-8 ends
// the reading; the lines before it still count, and the problem is reported only if one of those
// also fails to parse.
std::expected<Gitignore, std::string> load_gitignore_file(const fs::path& file) {
  std::vector<std::string> lines;
  std::string read_problem;
  std::ifstream in(file, std::ios::binary);
  if (in) {
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
      // A byte order mark would otherwise become part of the first pattern.
      if (first && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
      first = false;
      if (!util::is_valid_utf8(line)) {
        read_problem = "stream did not contain valid UTF-8";
        break;
      }
      lines.push_back(std::move(line));
    }
  }
  auto built = Gitignore::build(file.parent_path(), lines);
  if (!built) {
    std::string why = built.error();
    if (!read_problem.empty()) why = read_problem + "; " + why;
    return std::unexpected(why);
  }
  return built;
}

bool is_match_ignore(const Gitignore& m, const fs::path& path) {
  return m.matched(path, is_dir_on_disk(path)) == Verdict::Ignore;
}

// Tests the path and then each parent, so "build/" also excludes build/x/y.o: the file and x miss,
// then build hits as a directory.
bool matches_ignore(const Gitignore& m, const fs::path& path) {
  // The climb ends below the matcher's own directory: its patterns say nothing about the
  // directories that hold it, so a name of a directory above the repository (the user's own
  // home, say) cannot exclude the whole project.
  for (fs::path p = path; is_within(m.dir(), p) && p != m.dir(); p = p.parent_path()) {
    if (is_match_ignore(m, p)) return true;
    if (p.parent_path() == p) break;
  }
  return false;
}

std::expected<fs::file_time_type, std::error_code> file_mtime(const fs::path& path) {
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  if (ec) return std::unexpected(ec);
  return t;
}

}  // namespace ignore::rules

IgnoreMatcher IgnoreMatcher::load(const fs::path& workdir) {
  IgnoreMatcher m;
  m.reload(canonical_or_same(workdir));
  return m;
}

void IgnoreMatcher::reload(const fs::path& root) {
  // reload_if_stale passes root_ itself, so root_ must not be cleared before this copy.
  root_ = root;
  gitignores_.clear();
  veskignore_.reset();
  mtimes_.clear();
  std::vector<fs::path> files;
  ignore::rules::collect_gitignore_files(root_, files);
  std::stable_sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return component_less(a.parent_path(), b.parent_path());
  });
  for (const fs::path& f : files) {
    auto m = ignore::rules::load_gitignore_file(f);
    if (!m) continue;
    mtimes_[f] = ignore::rules::file_mtime(f).value_or(fs::file_time_type{});
    gitignores_.emplace_back(m->dir(), std::move(*m));
  }
  fs::path vi = root_ / ".veskignore";
  std::error_code ec;
  if (fs::is_regular_file(vi, ec)) {
    if (auto m = ignore::rules::load_gitignore_file(vi)) veskignore_ = std::move(*m);
    // Recorded even when parsing failed, so a later edit of the file triggers a reload.
    mtimes_[vi] = ignore::rules::file_mtime(vi).value_or(fs::file_time_type{});
  }
}

void IgnoreMatcher::reload_if_stale() {
  for (const auto& [file, seen] : mtimes_) {
    auto now = ignore::rules::file_mtime(file);
    if (!now || *now != seen) {
      reload(root_);
      // reload has just cleared and refilled the map this loop walks, so going on would use
      // invalid iterators. A deleted file also leads here, because its time can no longer be read.
      return;
    }
  }
}

// The .veskignore is asked first, and no .gitignore can lift its verdict. A path that does not
// exist keeps the caller's spelling and counts as a non-directory.
std::optional<IgnoreSource> IgnoreMatcher::is_ignored(const fs::path& path) const {
  fs::path p = canonical_or_same(path);
  if (veskignore_ && ignore::rules::matches_ignore(*veskignore_, p))
    return IgnoreSource::VeskignoreFile;
  bool excluded = false;
  bool dir = is_dir_on_disk(p);
  for (const auto& [gdir, m] : gitignores_) {
    if (!is_within(gdir, p)) continue;
    // Each deeper file may overturn the result so far: if the root ignores "*.log" and
    // sub/.gitignore holds "!a.log", sub/a.log ends up included. A file that says nothing leaves
    // the result alone.
    if (m.matched(p, dir) == Verdict::Whitelist)
      excluded = false;
    else if (ignore::rules::matches_ignore(m, p))
      excluded = true;
  }
  if (excluded) return IgnoreSource::GitignoreFile;
  return std::nullopt;
}

// The lock is held while op runs and is not recursive, so op must not call with_matcher,
// check_path or the free is_ignored. The reference must not be kept after op returns, since a
// later call may replace the matcher.
void with_matcher(const fs::path& workdir, const std::function<void(const IgnoreMatcher&)>& op) {
  fs::path root = canonical_or_same(workdir);
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  if (s.cached && s.cached->root == root)
    s.cached->matcher.reload_if_stale();
  else
    s.cached = Cached{root, IgnoreMatcher::load(root)};
  op(s.cached->matcher);
}

void prepare_matcher(const fs::path& workdir) {
  Shared& s = shared();
  // One load at a time is enough: whoever asks next checks the matcher under the lock anyway.
  if (s.loading.exchange(true)) return;
  // The path is captured by value because the thread can outlive the caller's argument.
  auto load = [root = workdir] {
    with_matcher(root, [](const IgnoreMatcher&) {});
    shared().loading.store(false);
  };
  try {
    // The thread gets a copy of load, which leaves the original usable in the handler below.
    std::thread(load).detach();
  } catch (const std::system_error&) {
    load();  // no thread to be had: load here, as before
  }
}

std::string exclusion_message(IgnoreSource source) {
  return source == IgnoreSource::VeskignoreFile ? "path excluded by .veskignore"
                                                : "path excluded by .gitignore";
}

// Gives the reason for an exclusion, or nothing when the path is allowed. The text is copied out
// of the callback, so it stays valid after the lock is released.
std::optional<std::string> check_path(const fs::path& workdir, const fs::path& path) {
  std::optional<std::string> out;
  with_matcher(workdir, [&](const IgnoreMatcher& m) {
    if (auto s = m.is_ignored(path)) out = exclusion_message(*s);
  });
  return out;
}

bool is_ignored(const fs::path& workdir, const fs::path& path) {
  bool out = false;
  with_matcher(workdir, [&](const IgnoreMatcher& m) { out = m.is_ignored(path).has_value(); });
  return out;
}

}  // namespace vesk::context
