// Atomic whole-file write through a temporary file and rename(2).
#include "vesk/util/atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace vesk::util {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Creates a new file with a name no other writer holds, in `dir`. The name starts with a dot
// and the target's name so a stray one (after a crash) is recognisable.
std::expected<std::pair<int, fs::path>, std::error_code> create_temp(const fs::path& dir,
                                                                     const fs::path& target,
                                                                     mode_t mode) {
  static std::atomic<unsigned> counter{0};
  std::string stem = ".";  // built piecewise: g++ 12 warns falsely on "." + string
  stem += target.filename().native();
  stem += ".tmp";
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate =
        dir / (stem + "." + std::to_string(::getpid()) + "." + std::to_string(counter++));
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return std::pair{fd, candidate};
    if (errno != EEXIST) return std::unexpected(last_error());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

std::error_code write_all(int fd, std::string_view bytes, const detail::AtomicWriteOps& ops) {
  while (!bytes.empty()) {
    const ssize_t n = ops.write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

ssize_t sys_write(int fd, const void* buf, size_t count) { return ::write(fd, buf, count); }
int sys_rename(const char* from, const char* to) { return ::rename(from, to); }

// Makes `dir` and its missing parents 0700; with `tighten`, an existing `dir` of this user also
// loses group and other bits.
std::expected<void, std::error_code> private_dirs(const fs::path& dir, bool tighten) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path d = dir; !d.empty() && !fs::exists(fs::symlink_status(d, ec));
       d = d.parent_path()) {
    missing.push_back(d);
    if (d == d.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  if (tighten && missing.empty() && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    ::chmod(dir.c_str(), st.st_mode & 07700);
  return {};
}

}  // namespace

std::expected<void, std::error_code> atomic_write(const fs::path& path, std::string_view bytes) {
  return detail::atomic_write_with(path, bytes, detail::AtomicWriteOps{sys_write, sys_rename});
}

std::expected<void, std::error_code> make_private_dirs(const fs::path& dir) {
  return private_dirs(dir, true);
}

void close_to_others(const fs::path& dir) {
  auto tighten = [](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return;
    if ((st.st_mode & 077) != 0) ::chmod(p.c_str(), st.st_mode & 07700);
  };
  tighten(dir);
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec))
    tighten(it->path());
}

std::expected<void, std::error_code> atomic_write_private(const fs::path& path,
                                                          std::string_view bytes) {
  return detail::atomic_write_with(path, bytes, detail::AtomicWriteOps{sys_write, sys_rename},
                                   true);
}

namespace detail {

std::expected<void, std::error_code> atomic_write_with(const fs::path& path, std::string_view bytes,
                                                       const AtomicWriteOps& ops,
                                                       bool private_file) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  if (private_file) {
    if (auto made = private_dirs(dir, false); !made) return made;
  } else {
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ec);
  }

  auto temp = create_temp(dir, path, private_file ? 0600 : 0666);
  if (!temp) return std::unexpected(temp.error());
  const auto [fd, temp_path] = *temp;

  // The temporary file was created with the default mode; a replaced file keeps its own, so an
  // edited script stays executable and a private file stays private.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, st.st_mode & 07777);

  std::error_code failure = write_all(fd, bytes, ops);
  // close(2) is where some file systems report a failed write.
  if (::close(fd) != 0 && !failure) failure = last_error();
  if (!failure && ops.rename(temp_path.c_str(), path.c_str()) != 0) failure = last_error();
  if (failure) {
    ::unlink(temp_path.c_str());
    return std::unexpected(failure);
  }
  return {};
}

}  // namespace detail
}  // namespace vesk::util
