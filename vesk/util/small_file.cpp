/*
 * Reads a regular file into memory up to a size limit and reports the outcome as a state plus a
 * message instead of throwing on I/O errors. The type is checked on the open descriptor, so it
 * describes the very file that is then read.
 */
#include "vesk/util/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vesk::util {

namespace {
std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }
}  // namespace

SmallFile read_small_file(const std::filesystem::path& path, std::size_t max_bytes,
                          const std::string& too_large) {
  SmallFile out;
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // Saved first, since lstat may overwrite errno.
    const int e = errno;
    struct stat st {};
    // ENOENT also comes from a dangling link. lstat does not follow links, so its success means
    // something is there.
    if (e == ENOENT && ::lstat(path.c_str(), &st) != 0) return out;
    out.state = SmallFileState::Unreadable;
    out.problem = os_text(e);
    return out;
  }
  // Stays Unreadable until read reports the end of the file, so each early exit below only has to
  // set the problem.
  out.state = SmallFileState::Unreadable;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.problem = os_text(errno);
  } else if (!S_ISREG(st.st_mode)) {
    out.problem = "not a regular file";
  } else {
    char buf[1 << 14];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        out.problem = os_text(errno);
        break;
      }
      if (n == 0) {
        out.state = SmallFileState::Read;
        break;
      }
      out.text.append(buf, static_cast<std::size_t>(n));
      // Counts the bytes actually read, so a file that grows meanwhile is still caught. Exactly
      // max_bytes is accepted.
      if (out.text.size() > max_bytes) {
        out.problem = too_large;
        break;
      }
    }
  }
  ::close(fd);
  return out;
}

}  // namespace vesk::util
