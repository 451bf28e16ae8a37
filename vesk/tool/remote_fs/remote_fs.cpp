// Confinement by canonical paths, compared component by component.
#include "vesk/tool/remote_fs/remote_fs.h"

#include <vector>

#include "vesk/util/error.h"

namespace vesk::tool {
namespace fs = std::filesystem;

namespace {

constexpr const char* kEscapes = "Path escapes workdir";

bool inside(const fs::path& path, const fs::path& root) {
  auto pi = path.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;
    if (pi == path.end() || *pi != *ri) return false;
  }
  return true;
}

std::string io_text(const std::error_code& ec) { return Error::io(ec).message(); }

}  // namespace

std::expected<fs::path, std::string> RemoteFs::resolve(std::string_view text) const {
  std::error_code ec;
  fs::path target = fs::canonical(root / fs::path(text), ec);
  if (ec) return std::unexpected("canonicalize: " + io_text(ec));
  fs::path base = fs::canonical(root, ec);
  if (ec) return std::unexpected("cwd: " + io_text(ec));
  if (!inside(target, base)) return std::unexpected(kEscapes);
  return target;
}

std::expected<fs::path, std::string> RemoteFs::resolve_for_create(std::string_view text) const {
  const fs::path joined = root / fs::path(text);
  // Components as a path library that ignores "." and trailing separators sees them.
  std::vector<fs::path> parts;
  for (const auto& c : joined) {
    if (c.empty() || (c == "." && !parts.empty())) continue;
    parts.push_back(c);
  }
  if (parts.size() < 2) return std::unexpected("no parent dir");
  const fs::path name = parts.back();
  if (name == ".." || name == "." || name.has_root_directory())
    return std::unexpected("no file name");
  fs::path parent;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent /= parts[i];
  std::error_code ec;
  fs::path real_parent = fs::canonical(parent, ec);
  if (ec) return std::unexpected("parent: " + io_text(ec));
  fs::path base = fs::canonical(root, ec);
  if (ec) return std::unexpected("cwd: " + io_text(ec));
  if (!inside(real_parent, base)) return std::unexpected(kEscapes);
  const fs::path result = real_parent / name;
  // A link already standing there would carry the write wherever it points, even when its
  // target does not exist yet (which weakly_canonical would take as a plain name).
  fs::path at = result;
  for (int hops = 0; fs::is_symlink(fs::symlink_status(at, ec)); ++hops) {
    fs::path next = fs::read_symlink(at, ec);
    if (ec || hops == 40) return std::unexpected(kEscapes);
    at = fs::weakly_canonical(at.parent_path() / next, ec);
    if (ec || !inside(at, base)) return std::unexpected(kEscapes);
  }
  return result;
}

}  // namespace vesk::tool
