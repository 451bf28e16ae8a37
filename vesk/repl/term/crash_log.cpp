// Writing the crash report with nothing but system calls, so the same code serves a signal
// handler and an ordinary panic.
#include "vesk/repl/term/crash_log.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "vesk/build_info/build_info.h"

namespace vesk::repl::term {

namespace {
// The report keeps one field a line.
std::string one_line(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}
}  // namespace

PanicInfo PanicInfo::panic(std::string_view message, const std::source_location& at) {
  return PanicInfo{one_line(std::string("panicked at ") + at.file_name() + ":" +
                            std::to_string(at.line()) + ":" + std::to_string(at.column()) + ": " +
                            std::string(message))};
}

PanicInfo PanicInfo::exception(std::string_view type, std::string_view message) {
  std::string t = "uncaught exception of type " + std::string(type);
  if (!message.empty()) t += ": " + std::string(message);
  return PanicInfo{one_line(std::move(t))};
}

namespace detail {

namespace {

char build_line[512];
char commit_line[256];
std::once_flag prepared;

void put(int fd, const char* s, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= std::size_t(w);
  }
}
void put(int fd, const char* s) { put(fd, s, std::strlen(s)); }

// Appends `s` to the NUL-terminated `buf` of `size` bytes; false when it does not fit.
bool append(char* buf, std::size_t size, const char* s) {
  std::size_t have = std::strlen(buf), add = std::strlen(s);
  if (have + add + 1 > size) return false;
  std::memcpy(buf + have, s, add + 1);
  return true;
}

// mkdir -p of an absolute path held in a writable buffer.
void make_dirs(char* path) {
  for (char* p = path + 1; *p != '\0'; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    mkdir(path, 0755);
    *p = '/';
  }
  mkdir(path, 0755);
}

}  // namespace

std::size_t format_unsigned(unsigned long long v, char* out, int base) {
  char tmp[32];
  std::size_t n = 0;
  do {
    unsigned d = unsigned(v % unsigned(base));
    tmp[n++] = char(d < 10 ? '0' + d : 'a' + d - 10);
    v /= unsigned(base);
  } while (v != 0);
  for (std::size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  out[n] = '\0';
  return n;
}

void prepare_crash_log() {
  std::call_once(prepared, [] {
    std::snprintf(build_line, sizeof build_line, "%s", app::version_line().c_str());
    std::snprintf(commit_line, sizeof commit_line, "%s", app::build_info().revision.c_str());
    // The first backtrace loads the unwinder, which allocates: not in a signal handler.
    void* frames[4];
    (void)backtrace(frames, 4);
  });
}

bool write_crash_log_raw(const char* payload, char* path, std::size_t path_size) {
  const std::time_t now = std::time(nullptr);
  const unsigned long long secs = now < 0 ? 0 : static_cast<unsigned long long>(now);
  char digits[32];
  format_unsigned(secs, digits);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return false;
  char dir[PATH_MAX] = "";
  if (!append(dir, sizeof dir, home) || !append(dir, sizeof dir, "/.vesk")) return false;
  make_dirs(dir);
  void* frames[128];
  const int depth = backtrace(frames, 128);
  path[0] = '\0';
  if (!append(path, path_size, dir) || !append(path, path_size, "/crash-") ||
      !append(path, path_size, digits) || !append(path, path_size, ".log"))
    return false;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // Two reports of one second share the file; the lock keeps their lines apart.
  flock(fd, LOCK_EX);
  put(fd, "vesk crash report\n");
  put(fd, "epoch   : ");
  put(fd, digits);
  put(fd, "\nbuild   : ");
  put(fd, build_line);
  put(fd, "\ncommit  : ");
  put(fd, commit_line);
  put(fd, "\npayload : ");
  put(fd, payload);
  put(fd, "\n\nbacktrace:\n");
  backtrace_symbols_fd(frames, depth, fd);
  put(fd, "\n");
  flock(fd, LOCK_UN);
  close(fd);
  return true;
}

}  // namespace detail

std::optional<std::filesystem::path> write_crash_log(const PanicInfo& info) {
  detail::prepare_crash_log();
  char path[PATH_MAX];
  if (!detail::write_crash_log_raw(info.text.c_str(), path, sizeof path)) return std::nullopt;
  return std::filesystem::path(path);
}

}  // namespace vesk::repl::term
