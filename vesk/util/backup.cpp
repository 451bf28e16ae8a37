// Backups before overwrite, never replacing an earlier backup.
#include "vesk/util/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "vesk/util/atomic.h"
#include "vesk/util/platform.h"
#include "vesk/util/stamp_name.h"

namespace vesk::util {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

std::error_code copy_fd(int in, int out) {
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      done += w;
    }
  }
}

class NotRegularCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "vesk.file"; }
  std::string message(int) const override {
    return "not a regular file (a device, FIFO or socket is never backed up or replaced)";
  }
};

// Refuses what is not a regular file, so that nothing blocks on a FIFO or talks to a device.
std::error_code regular_or_refusal(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return std::error_code(EISDIR, std::generic_category());
  if (!S_ISREG(st.st_mode)) return not_a_regular_file();
  return {};
}

}  // namespace

std::error_code not_a_regular_file() {
  static const NotRegularCategory category;
  return std::error_code(1, category);
}

fs::path backups_dir() {
  const fs::path base = platform::home_dir().value_or(fs::path("."));
  return base / ".vesk" / "backups";
}

std::expected<std::optional<fs::path>, std::error_code> backup_file(const fs::path& path) {
  return detail::backup_file_at(path, backups_dir(), detail::unix_seconds_now());
}

namespace detail {

std::expected<std::optional<fs::path>, std::error_code> backup_file_at(const fs::path& path,
                                                                       const fs::path& dir,
                                                                       std::uint64_t secs) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<fs::path>();
  if (auto refusal = regular_or_refusal(st)) return std::unexpected(refusal);

  // The copies are the project's files, secrets included: the folder is the owner's alone, and
  // one an earlier version left open is closed with everything in it.
  struct stat folder {};
  const bool was_open = ::stat(dir.c_str(), &folder) == 0 && (folder.st_mode & 077) != 0;
  if (auto made = make_private_dirs(dir); !made) return std::unexpected(made.error());
  if (was_open) close_to_others(dir);

  // Non-blocking, and checked again once open: the path may have been swapped for a FIFO since.
  const int in = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (in < 0) return std::unexpected(last_error());
  struct stat opened {};
  if (::fstat(in, &opened) != 0) {
    const std::error_code err = last_error();
    ::close(in);
    return std::unexpected(err);
  }
  if (auto refusal = regular_or_refusal(opened)) {
    ::close(in);
    return std::unexpected(refusal);
  }
  st = opened;

  // Claim the name with O_EXCL so that neither a backup from the same second nor a concurrent
  // process can be overwritten. The copy keeps the owner's bits of the source (an executable
  // stays executable) and gives the group and others none.
  const std::string stem = leaf_name(path, "file") + "." + std::to_string(secs);
  fs::path target;
  int out = -1;
  for (unsigned n = 0; out < 0; ++n) {
    target = dir / (n == 0 ? stem + ".bak" : stem + "." + std::to_string(n) + ".bak");
    out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0700);
    if (out < 0 && (errno != EEXIST || n == 100000)) {
      const std::error_code err = last_error();
      ::close(in);
      return std::unexpected(err);
    }
  }
  std::error_code failure = copy_fd(in, out);
  ::close(in);
  if (::close(out) != 0 && !failure) failure = last_error();
  if (failure) {
    ::unlink(target.c_str());  // a partial copy is no backup
    return std::unexpected(failure);
  }
  return std::optional<fs::path>(target);
}

}  // namespace detail
}  // namespace vesk::util
