// Applying a planned patch: backups, then every new content staged beside its target, then
// the renames and deletions, then the report.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>

#include "vesk/streaming_ui/streaming.h"
#include "vesk/tool/apply_patch/apply_patch.h"
#include "vesk/tool/apply_patch/parse.h"
#include "vesk/tool/files/diff.h"
#include "vesk/util/backup.h"
#include "vesk/util/error.h"
#include "vesk/util/path.h"

namespace vesk::tool::apply_patch {
namespace fs = std::filesystem;

namespace {

std::string io_text(std::error_code ec) { return Error::io(ec).message(); }
std::error_code last_error() { return {errno, std::generic_category()}; }

// The permission bits `bits` become under git's file mode `mode`: 100755 gives execute to
// whoever may read, 100644 takes every execute bit away. Nothing for a mode that is not a
// regular file's (a link, a submodule): this tool writes regular files only.
std::optional<mode_t> bits_for_mode(mode_t bits, std::uint32_t mode) {
  if ((mode & 0170000) != 0100000) return std::nullopt;
  if (mode & 0111) return bits | ((bits & 0444) >> 2);
  return bits & ~static_cast<mode_t>(0111);
}

struct Staged {
  fs::path temp;
  // Why the patch's mode could not be given to the file; empty when it was, or none was asked.
  std::string mode_failure;
};

std::string octal(std::uint32_t mode) {
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + (mode & 7)));
    mode >>= 3;
  } while (mode != 0);
  return s;
}

// A new file beside `target` holding `bytes`, with the target's permission bits when it
// exists. The name starts with a dot and the target's name, so a stray one is recognisable.
// A file that does not exist yet takes the bits of `mode_from` (a rename's source) instead.
// `mode`, git's mode from the patch, then sets or clears the execute bits.
std::expected<Staged, std::error_code> stage_file(const fs::path& target, std::string_view bytes,
                                                  const std::optional<fs::path>& mode_from,
                                                  std::optional<std::uint32_t> mode) {
  static std::atomic<unsigned> counter{0};
  const fs::path dir = target.parent_path();
  std::string stem = ".";
  stem += target.filename().native();
  stem += ".patch";
  int fd = -1;
  fs::path temp;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = dir / (stem + "." + std::to_string(::getpid()) + "." + std::to_string(counter++));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return std::unexpected(last_error());
  }
  if (fd < 0) return std::unexpected(std::make_error_code(std::errc::file_exists));
  Staged staged{temp, {}};
  struct stat st {};
  if ((::stat(target.c_str(), &st) == 0 || (mode_from && ::stat(mode_from->c_str(), &st) == 0)) &&
      S_ISREG(st.st_mode))
    ::fchmod(fd, st.st_mode & 07777);
  if (mode) {
    struct stat now {};
    std::optional<mode_t> want;
    if (::fstat(fd, &now) == 0) want = bits_for_mode(now.st_mode & 07777, *mode);
    if (!want) {
      staged.mode_failure = "not a regular file's mode";
    } else if (::fchmod(fd, *want) != 0) {
      staged.mode_failure = io_text(last_error());
    } else if (::fstat(fd, &now) != 0 || (now.st_mode & 07777) != *want) {
      staged.mode_failure = "the file system keeps no such permission bits";
    }
  }
  std::error_code failure;
  for (std::string_view rest = bytes; !rest.empty() && !failure;) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno != EINTR) failure = last_error();
      continue;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && !failure) failure = last_error();
  if (failure) {
    ::unlink(temp.c_str());
    return std::unexpected(failure);
  }
  return staged;
}

// The directories missing on the way to `dir`, outermost first.
std::vector<fs::path> missing_dirs(fs::path dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  while (!dir.empty() && !fs::exists(fs::symlink_status(dir, ec))) {
    out.push_back(dir);
    if (dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// What staging made, undone when a later step fails.
struct Staging {
  std::vector<fs::path> temps;
  std::vector<fs::path> created_dirs;  // in creation order

  void undo() {
    for (const auto& t : temps) ::unlink(t.c_str());
    for (auto it = created_dirs.rbegin(); it != created_dirs.rend(); ++it) ::rmdir(it->c_str());
    temps.clear();
    created_dirs.clear();
  }
};

struct FinalState {
  std::size_t entry;  // the last entry that names the target
  bool deleted;
  fs::path temp;
};

// `mode_failure`: why the mode the patch gives the file was not applied, if it was not.
std::string summary_of(const PlannedEntry& e, const std::string* mode_failure) {
  std::string mode;
  // A new file's plain mode is what any new file gets: not worth a word.
  const bool plain_new = e.result.is_create && e.result.mode == 0100644u;
  if (e.result.mode && (!plain_new || mode_failure)) {
    mode = ", mode " + octal(*e.result.mode);
    if (mode_failure) mode += " not applied: " + *mode_failure;
  }
  if (!e.result.moved_from.empty())
    return (e.result.is_copy ? "Copy(" : "Rename(") + e.result.moved_from + " -> " + e.name + mode +
           ")";
  if (e.result.is_delete) return "Delete(" + e.name + ")";
  if (e.result.is_create) return "Create(" + streaming_ui::abbreviate_path(e.name) + mode + ")";
  return "Update(" + e.name + mode + ")";
}

std::optional<std::string> diff_of(const PlannedEntry& e) {
  if (e.result.is_delete) {
    if (e.result.old_text.empty()) return std::nullopt;
    return diff::unified_diff(e.name, e.result.old_text, "");
  }
  return diff::unified_diff(e.name, e.result.old_text, e.result.new_text);
}

}  // namespace

std::expected<std::vector<std::pair<fs::path, std::optional<fs::path>>>, std::string> backup_all(
    const std::vector<PlannedEntry>& entries) {
  std::vector<std::pair<fs::path, std::optional<fs::path>>> out;
  std::vector<fs::path> paths;
  for (const auto& e : entries)
    if (std::find(paths.begin(), paths.end(), e.target) == paths.end()) paths.push_back(e.target);
  for (const auto& e : entries)
    if (e.source && std::find(paths.begin(), paths.end(), *e.source) == paths.end())
      paths.push_back(*e.source);
  for (const auto& path : paths) {
    std::error_code ec;
    if (!fs::exists(fs::status(path, ec))) continue;
    auto copy = util::backup_file(path);
    if (!copy)
      return std::unexpected("backup failed for '" + path.string() + "': " + io_text(copy.error()));
    out.emplace_back(path, *copy);
  }
  return out;
}

ToolOutput apply_unified_patch(std::string_view patch, const fs::path& cwd) {
  auto sections = parse_unified_patch(patch);
  if (!sections) return ToolOutput::err(sections.error());
  if (sections->empty()) return ToolOutput::err("patch contains no file sections");

  // Plan every section; one that names a file an earlier section changed starts from that
  // section's result, so both changes land.
  std::vector<PlannedEntry> entries;
  std::map<fs::path, EarlierResult> planned;
  for (const auto& section : *sections) {
    fs::path target = write_location(section, cwd);
    std::optional<EarlierResult> earlier;
    if (auto it = planned.find(target); it != planned.end()) earlier = it->second;
    auto result = plan_file_patch(section, cwd, earlier);
    if (!result) return ToolOutput::err(result.error());
    planned[target] = result->is_delete ? EarlierResult{} : EarlierResult{result->new_text};
    std::optional<fs::path> source;
    if (!result->moved_from.empty()) {
      source = util::expand_path(result->moved_from, cwd);
      if (!result->is_copy) planned.try_emplace(*source, EarlierResult{});
    }
    std::string name = result->name;
    entries.push_back({std::move(target), std::move(name), std::move(*result), std::move(source)});
  }

  // A rename or a copy never overwrites a file, unless the patch moves or deletes that file.
  for (const auto& e : entries) {
    if (!e.source || e.target == *e.source) continue;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(e.target, ec))) continue;
    const bool vacated = std::any_of(entries.begin(), entries.end(), [&](const PlannedEntry& o) {
      return (o.result.is_delete && o.target == e.target) ||
             (o.source && !o.result.is_copy && *o.source == e.target);
    });
    if (!vacated)
      return ToolOutput::err(std::string(e.result.is_copy ? "copy" : "rename") + " target '" +
                             e.name + "' already exists");
  }

  auto backups = backup_all(entries);
  if (!backups) return ToolOutput::err(backups.error());

  // The state each target ends in, in the order the targets first appear.
  std::vector<std::pair<fs::path, FinalState>> finals;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto it = std::find_if(finals.begin(), finals.end(),
                           [&](const auto& f) { return f.first == entries[i].target; });
    FinalState state{i, entries[i].result.is_delete, {}};
    if (it == finals.end()) {
      finals.emplace_back(entries[i].target, state);
    } else {
      it->second = state;
    }
  }
  // A renamed file's old name goes, unless some section writes or deletes that name itself
  // (two renames that swap two files).
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PlannedEntry& e = entries[i];
    if (!e.source || e.result.is_copy) continue;
    if (std::none_of(finals.begin(), finals.end(),
                     [&](const auto& f) { return f.first == *e.source; }))
      finals.emplace_back(*e.source, FinalState{i, true, {}});
  }

  Staging staging;
  std::map<std::size_t, std::string> mode_failures;  // by entry
  for (auto& [target, state] : finals) {
    if (state.deleted) continue;
    const PlannedEntry& e = entries[state.entry];
    for (const auto& dir : missing_dirs(target.parent_path())) {
      std::error_code ec;
      if (fs::create_directory(dir, ec); ec) {
        staging.undo();
        return ToolOutput::err("cannot create directories for '" + e.name + "': " + io_text(ec));
      }
      staging.created_dirs.push_back(dir);
    }
    auto staged = stage_file(target, e.result.new_text, e.source, e.result.mode);
    if (!staged) {
      staging.undo();
      return ToolOutput::err("write failed for '" + e.name + "': " + io_text(staged.error()));
    }
    staging.temps.push_back(staged->temp);
    state.temp = staged->temp;
    if (!staged->mode_failure.empty()) mode_failures[state.entry] = staged->mode_failure;
  }

  // Everything is staged; only now does any target change.
  for (std::size_t i = 0; i < finals.size(); ++i) {
    const auto& [target, state] = finals[i];
    const PlannedEntry& e = entries[state.entry];
    std::error_code ec;
    if (state.deleted) {
      if (fs::exists(fs::symlink_status(target, ec)) && (fs::remove(target, ec), ec)) {
        staging.undo();
        const std::string& name = target == e.target ? e.name : e.result.moved_from;
        return ToolOutput::err("cannot delete '" + name + "': " + io_text(ec));
      }
      continue;
    }
    if (::rename(state.temp.c_str(), target.c_str()) != 0) {
      ec = last_error();
      staging.undo();
      return ToolOutput::err("write failed for '" + e.name + "': " + io_text(ec));
    }
    std::erase(staging.temps, state.temp);
  }

  std::string summaries, diffs;
  bool first_diff = true;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PlannedEntry& e = entries[i];
    if (!summaries.empty()) summaries += ", ";
    auto failure = mode_failures.find(i);
    summaries += summary_of(e, failure == mode_failures.end() ? nullptr : &failure->second);
    if (auto d = diff_of(e)) {
      if (!first_diff) diffs += '\n';
      diffs += *d;
      first_diff = false;
    }
  }
  bool any_backup = std::any_of(backups->begin(), backups->end(),
                                [](const auto& b) { return b.second.has_value(); });
  return ToolOutput::ok("ApplyPatch(" + std::to_string(entries.size()) + " file(s))" +
                        (any_backup ? " (backups created)" : "") + ": " + summaries + "\n" + diffs);
}

}  // namespace vesk::tool::apply_patch
