// Whole-file writes that never leave a truncated file.
#include "vesk/session/files.h"

#include "vesk/util/atomic.h"

namespace vesk::session::files {

std::expected<void, std::error_code> replace(const std::filesystem::path& path,
                                             std::string_view bytes) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  std::error_code ec;
  // The atomic writer would create a missing directory; these files' directories are made by
  // their owners only, so a missing one stays an error.
  if (!std::filesystem::is_directory(dir, ec)) {
    return std::unexpected(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return util::atomic_write_private(path, bytes);
}

bool is_leftover_temp(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  return name.size() > 1 && name[0] == '.' && name.find(".tmp.") != std::string::npos;
}

}  // namespace vesk::session::files
