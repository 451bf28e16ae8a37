// Where a change lands, then backup, atomic write and read-state update after an edit was
// computed in memory.
#include "vesk/tool/files/write_sequence.h"

#include "vesk/tool/files/read_state.h"
#include "vesk/util/atomic.h"
#include "vesk/util/backup.h"
#include "vesk/util/error.h"
#include "vesk/util/path.h"

namespace vesk::tool::files::detail {

namespace fs = std::filesystem;

std::expected<Landing, std::error_code> landing(const fs::path& expanded, const fs::path& cwd) {
  auto path = util::resolve_links(expanded);
  if (!path) return std::unexpected(path.error());
  const fs::path root = util::normalize(cwd);
  const fs::path real_root = util::resolve_links(root).value_or(root);
  const bool named_inside = util::is_within(util::normalize(expanded), root);
  return Landing{*path, named_inside, util::is_within(*path, real_root)};
}

std::expected<fs::path, std::string> change_target(const fs::path& expanded, std::string_view shown,
                                                   const fs::path& cwd) {
  auto l = landing(expanded, cwd);
  if (!l)
    return std::unexpected("cannot follow '" + std::string(shown) +
                           "': " + Error::io(l.error()).message());
  if (l->named_inside && !l->inside)
    return std::unexpected("'" + std::string(shown) + "' leads to '" + l->path.string() +
                           "', outside the working directory");
  return l->path;
}

std::expected<std::string, std::string> write_sequence(const fs::path& expanded,
                                                       const fs::path& target,
                                                       std::string_view shown,
                                                       std::string_view content) {
  auto backup = util::backup_file(target);
  if (!backup)
    return std::unexpected("backup failed for '" + std::string(shown) +
                           "': " + Error::io(backup.error()).message());
  if (auto w = util::atomic_write(target, content); !w)
    return std::unexpected(Error::io(w.error()).message());
  // The file is known by both names now: a later call by either must not find it stale. The
  // name the model used stays the active file.
  if (target != expanded) {
    if (auto t = state::get_mtime_ms(target)) state::file_state().set(target, *t);
  }
  state::record_write(expanded);
  if (*backup) return " (backup: " + (*backup)->string() + ")";
  return std::string();
}

}  // namespace vesk::tool::files::detail
