// The HTTP transport's token: made from the kernel's random source, written for the owner
// alone, compared without leaking how much of a guess was right.
#include "vesk/serve/token.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>

#include "vesk/util/crypto.h"
#include "vesk/util/platform.h"

namespace vesk::serve::token {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBytes = 32;

Result<void> io_fail(std::string_view what, const fs::path& path, int e) {
  return fail(
      Error::io_message(fmt::format("{} {}: {}", what, path.string(), Error::io(e).message())));
}

// `dir` as a directory of ours that nobody else may enter.
Result<void> private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return io_fail("cannot create", dir, ec.value());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return io_fail("cannot read", dir, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return fail(Error::io_message(fmt::format(
        "{} is not a directory of this user; the token is not written there", dir.string())));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return io_fail("cannot restrict", dir, errno);
  return {};
}

}  // namespace

Result<std::string> generate() {
  unsigned char raw[kBytes];
  std::size_t got = 0;
  while (got < kBytes) {
    const ssize_t n = ::getrandom(raw + got, kBytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  out.reserve(2 * kBytes);
  for (unsigned char b : raw) out += fmt::format("{:02x}", b);
  return out;
}

std::optional<fs::path> file(std::uint16_t port) {
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".vesk" / "serve" / fmt::format("token-{}", port);
}

Result<void> store(const fs::path& path, std::string_view token) {
  if (auto r = private_dir(path.parent_path()); !r) return r;
  static std::atomic<unsigned> seq{0};
  const fs::path tmp = path.parent_path() / fmt::format(".{}.{}.{}.tmp", path.filename().string(),
                                                        ::getpid(), seq.fetch_add(1));
  // Created with no bits for group and others whatever the umask: the token is never
  // readable by another account, not even between the write and the rename.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return io_fail("cannot create", tmp, errno);
  const std::string text = std::string(token) + "\n";
  std::string_view rest = text;
  int e = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  while (e == 0 && !rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      e = errno;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) e = errno;
  if (e != 0) {
    ::unlink(tmp.c_str());
    return io_fail("cannot write", path, e);
  }
  return {};
}

bool matches(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kScheme = "bearer ";
  if (authorization.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != kScheme[i]) return false;
  std::string_view given = authorization.substr(kScheme.size());
  while (!given.empty() && given.front() == ' ') given.remove_prefix(1);
  while (!given.empty() && (given.back() == ' ' || given.back() == '\t')) given.remove_suffix(1);
  // The length is no secret (every token has 64 digits); the digits are compared in full.
  if (token.empty() || given.size() != token.size()) return false;
  return util::crypto::same_secret(given, token);
}

}  // namespace vesk::serve::token
