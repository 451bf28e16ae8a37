// Backup, atomic write and read-state update after an edit was computed in memory.
#include "vesk/tool/files/write_sequence.h"

#include "vesk/tool/files/read_state.h"
#include "vesk/util/atomic.h"
#include "vesk/util/backup.h"
#include "vesk/util/error.h"

namespace vesk::tool::files::detail {

std::expected<std::string, std::string> write_sequence(const std::filesystem::path& expanded,
                                                       std::string_view shown,
                                                       std::string_view content) {
  auto backup = util::backup_file(expanded);
  if (!backup)
    return std::unexpected("backup failed for '" + std::string(shown) +
                           "': " + Error::io(backup.error()).message());
  if (auto w = util::atomic_write(expanded, content); !w)
    return std::unexpected(Error::io(w.error()).message());
  state::record_write(expanded);
  if (*backup) return " (backup: " + (*backup)->string() + ")";
  return std::string();
}

}  // namespace vesk::tool::files::detail
