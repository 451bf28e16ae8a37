// plan.md files.
#include "vesk/session/plan.h"

#include <fstream>
#include <sstream>

#include "vesk/session/files.h"
#include "vesk/util/utf8.h"

namespace vesk::plan {

namespace fs = std::filesystem;

// Keeps the plan.md of a directory as a plain value: a Plan pairs the path with the whole text,
// and edits stay in memory until write() hands both to the session file replacer. Failures come
// back as an empty optional or an error code.
Plan Plan::create(const fs::path& dir) { return Plan{dir / "plan.md", {}}; }

std::optional<Plan> Plan::read(const fs::path& dir) {
  const fs::path path = dir / "plan.md";
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::nullopt;
  auto text = util::read_utf8_file(path);
  if (!text) return std::nullopt;
  return Plan{path, std::move(*text)};
}

std::expected<void, std::error_code> Plan::write() const {
  return session::files::replace(path, content);
}

std::expected<void, std::error_code> Plan::remove(const fs::path& dir) {
  std::error_code ec;
  if (!fs::remove(dir / "plan.md", ec)) {
    // fs::remove returns false with a clear ec when nothing was there, so that case needs an error
    // code of its own.
    return std::unexpected(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return {};
}

bool Plan::exists(const fs::path& dir) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling plan.md link still counts as existing.
  return fs::symlink_status(dir / "plan.md", ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace vesk::plan
