// Move to trash with a cross-volume fallback, and the recursive copy it falls back on.
#include "vesk/util/trash.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "vesk/util/platform.h"
#include "vesk/util/stamp_name.h"

namespace vesk::util {

namespace fs = std::filesystem;

namespace {

// The operating system's text for an I/O error, as the Io variant shows it.
std::string io_text(std::error_code ec) { return Error::io(ec).message(); }

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

fs::path candidate(const fs::path& dir, const std::string& stem, unsigned n) {
  return dir / (n == 0 ? stem : stem + "." + std::to_string(n));
}

}  // namespace

fs::path trash_dir() { return platform::home_dir().value_or(fs::path(".")) / ".Trash"; }

Result<void> move_to_trash(const fs::path& path) {
  return detail::move_to_trash_at(path, trash_dir(), detail::unix_seconds_now());
}

Result<void> copy_dir_recursive(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec) return fail(Error::cli("mkdir " + dst.string() + ": " + io_text(ec)));
  fs::directory_iterator it(src, ec);
  if (ec) return fail(Error::cli("readdir " + src.string() + ": " + io_text(ec)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // the listing itself broke off; what was listed has been copied
    const fs::directory_entry& entry = *it;
    std::error_code type_ec;
    const fs::file_status st = entry.symlink_status(type_ec);
    if (type_ec) continue;  // an entry that cannot be read is skipped
    const fs::path target = dst / entry.path().filename();
    if (fs::is_directory(st)) {
      if (auto r = copy_dir_recursive(entry.path(), target); !r) return r;
      continue;
    }
    std::error_code copy_ec;
    fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, copy_ec);
    if (copy_ec) return fail(Error::cli("copy " + entry.path().string() + ": " + io_text(copy_ec)));
  }
  return {};
}

namespace detail {

Result<void> move_to_trash_at(const fs::path& path, const fs::path& dir, std::uint64_t secs) {
  if (!exists_no_follow(path)) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::io(ec));

  const std::string stem = leaf_name(path, "item") + "." + std::to_string(secs);
  unsigned n = 0;
  fs::path dest = candidate(dir, stem, n);
  // RENAME_NOREPLACE: a plain rename(2) would silently replace an item trashed earlier under
  // the same name in the same second.
  int rc;
  while ((rc = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE)) !=
             0 &&
         errno == EEXIST && n < 100000) {
    dest = candidate(dir, stem, ++n);
  }
  if (rc != 0 && errno == EINVAL) {
    // A file system without RENAME_NOREPLACE: check first, then rename.
    while (exists_no_follow(dest) && n < 100000) dest = candidate(dir, stem, ++n);
    rc = ::rename(path.c_str(), dest.c_str());
  }
  if (rc == 0) return {};
  const std::error_code rename_ec = last_error();
  if (rename_ec.value() != EXDEV) {
    return fail(Error::cli("mv to Trash failed (" + path.string() + " \u2192 " + dest.string() +
                           "): " + io_text(rename_ec)));
  }

  while (exists_no_follow(dest) && n < 100000) dest = candidate(dir, stem, ++n);
  // A link moves as a link: the same target text at the destination, never its target's tree.
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    const fs::path target = fs::read_symlink(path, ec);
    if (!ec) fs::create_symlink(target, dest, ec);
    if (ec) return fail(Error::cli("copy to Trash (cross-vol): " + io_text(ec)));
    fs::remove(path, ec);
    if (ec) return fail(Error::cli("rm source after cross-vol trash: " + io_text(ec)));
    return {};
  }
  if (fs::is_directory(path, ec)) {
    if (auto r = copy_dir_recursive(path, dest); !r) return r;
    fs::remove_all(path, ec);
    if (ec) return fail(Error::cli("rm source after cross-vol trash: " + io_text(ec)));
    return {};
  }
  fs::copy_file(path, dest, ec);
  if (ec) return fail(Error::cli("copy to Trash (cross-vol): " + io_text(ec)));
  fs::remove(path, ec);
  if (ec) return fail(Error::cli("rm source after cross-vol trash: " + io_text(ec)));
  return {};
}

}  // namespace detail
}  // namespace vesk::util
