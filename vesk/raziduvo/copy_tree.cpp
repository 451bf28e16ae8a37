#include "vesk/raziduvo/copy_tree.h"

#include <string>

namespace vesk::raziduvo::ops::relocate::copy_tree {
namespace fs = std::filesystem;
namespace {

std::string os_text(const std::error_code& ec) { return Error::io(ec).message(); }

}  // namespace

Result<void> copy_tree(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec) return fail(Error::cli("mkdir " + dst.string() + ": " + os_text(ec)));
  fs::directory_iterator it(src, ec);
  if (ec) return fail(Error::cli("read " + src.string() + ": " + os_text(ec)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Error::cli("dirent " + src.string() + ": " + os_text(ec)));
    const fs::path target = dst / it->path().filename();
    std::error_code tec;
    if (it->is_directory(tec) && !it->is_symlink(tec)) {
      auto r = copy_tree(it->path(), target);
      if (!r) return r;
      continue;
    }
    std::error_code cec;
    fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, cec);
    if (cec) {
      return fail(Error::cli("copy " + it->path().string() + " -> " + target.string() + ": " +
                             os_text(cec)));
    }
  }
  if (ec) return fail(Error::cli("dirent " + src.string() + ": " + os_text(ec)));
  return {};
}
}  // namespace vesk::raziduvo::ops::relocate::copy_tree
