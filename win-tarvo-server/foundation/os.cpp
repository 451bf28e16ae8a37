// Linux implementation of the operating-system layer.
#include "win-tarvo-server/foundation/os.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace quon::os {
namespace {

// "MemTotal:  16384 kB" style lines of /proc/meminfo, in bytes.
std::optional<uint64_t> meminfo_field(const char* field) {
  std::ifstream in("/proc/meminfo");
  std::string line;
  size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
      std::istringstream rest(line.substr(n + 1));
      uint64_t kb = 0;
      if (rest >> kb) return kb * 1024;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> read_u64_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string word;
  if (!(in >> word)) return std::nullopt;
  if (word == "max") return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(word.c_str(), &end, 10);
  if (errno != 0 || end == word.c_str()) return std::nullopt;
  return static_cast<uint64_t>(v);
}

// The cgroup v2 directory of this process ("0::/path" in /proc/self/cgroup), if any.
std::optional<std::filesystem::path> cgroup_dir() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("0::", 0) == 0) {
      std::filesystem::path dir = "/sys/fs/cgroup";
      std::string rel = line.substr(3);
      while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
      if (!rel.empty()) dir /= rel;
      return dir;
    }
  }
  return std::nullopt;
}

struct CgroupRoom {
  uint64_t limit;     // the tightest memory.max along the path
  uint64_t headroom;  // the least (memory.max - memory.current) along the path
};

// Limits of every ancestor apply, so the tightest one along the path counts.
std::optional<CgroupRoom> cgroup_room() {
  auto dir = cgroup_dir();
  if (!dir) return std::nullopt;
  std::optional<CgroupRoom> best;
  std::error_code ec;
  for (std::filesystem::path p = *dir;; p = p.parent_path()) {
    auto max = read_u64_file(p / "memory.max");
    if (max) {
      uint64_t cur = read_u64_file(p / "memory.current").value_or(0);
      uint64_t room = cur < *max ? *max - cur : 0;
      if (!best) best = CgroupRoom{*max, room};
      best->limit = std::min(best->limit, *max);
      best->headroom = std::min(best->headroom, room);
    }
    if (p == "/sys/fs/cgroup" || p == p.parent_path() || p.empty()) break;
  }
  return best;
}

uint64_t page_size() {
  long ps = sysconf(_SC_PAGESIZE);
  return ps > 0 ? static_cast<uint64_t>(ps) : 4096;
}

// Widens [addr, addr+length) to whole pages, as madvise and mlock want.
void page_span(const void* addr, size_t length, void** start, size_t* span) {
  uintptr_t ps = page_size();
  uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  uintptr_t lo = a & ~(ps - 1);
  *start = reinterpret_cast<void*>(lo);
  *span = length + (a - lo);
}

struct sigaction g_saved_interrupt = [] {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  return sa;
}();

// Figures injected by tests of the memory arithmetic; never set by the server itself.
std::atomic<bool> g_mem_override{false};
std::atomic<uint64_t> g_mem_total{0};
std::atomic<uint64_t> g_mem_available{0};

}  // namespace

void set_memory_figures_for_test(uint64_t total, uint64_t available) {
  g_mem_total = total;
  g_mem_available = available;
  g_mem_override = true;
}

void clear_memory_figures_for_test() { g_mem_override = false; }

uint64_t total_ram_bytes() {
  if (g_mem_override) return g_mem_total;
  auto total = meminfo_field("MemTotal");
  if (!total) return 0;
  if (auto cg = cgroup_room()) return std::min(*total, cg->limit);
  return *total;
}

uint64_t available_ram_bytes() {
  if (g_mem_override) return g_mem_available;
  auto avail = meminfo_field("MemAvailable");
  if (!avail) return 0;
  if (auto cg = cgroup_room()) return std::min(*avail, cg->headroom);
  return *avail;
}

uint64_t process_rss_bytes() {
  std::ifstream in("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return 0;
  return resident * page_size();
}

namespace {
std::atomic<AdviseObserver> g_advise_observer{nullptr};
}  // namespace

void set_advise_observer_for_test(AdviseObserver observer) {
  g_advise_observer.store(observer, std::memory_order_release);
}

void advise_willneed(const void* addr, size_t length) {
  if (AdviseObserver seen = g_advise_observer.load(std::memory_order_acquire)) seen(addr, length);
  if (addr == nullptr || length == 0) return;
  void* start;
  size_t span;
  page_span(addr, length, &start, &span);
  (void)madvise(start, span, MADV_WILLNEED);
}

bool lock_pages(const void* addr, size_t length) {
  if (addr == nullptr) return false;
  struct rlimit rl;
  if (getrlimit(RLIMIT_MEMLOCK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    // Grow the soft limit by the range, as far as the hard limit lets an unprivileged process.
    rlim_t want = rl.rlim_cur + length < rl.rlim_cur ? RLIM_INFINITY : rl.rlim_cur + length;
    if (rl.rlim_max != RLIM_INFINITY && want > rl.rlim_max) want = rl.rlim_max;
    struct rlimit raised = rl;
    raised.rlim_cur = want;
    (void)setrlimit(RLIMIT_MEMLOCK, &raised);
  }
  void* start;
  size_t span;
  page_span(addr, length, &start, &span);
  return mlock(start, span) == 0;
}

const void* map_file_readonly(const std::filesystem::path& path, uint64_t* out_size) {
  if (out_size) *out_size = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    ::close(fd);
    return nullptr;
  }
  void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);  // the mapping keeps the file alive
  if (p == MAP_FAILED) return nullptr;
  if (out_size) *out_size = static_cast<uint64_t>(st.st_size);
  return p;
}

int open_read(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? -1 : fd;
}

int64_t pread(int fd, void* buffer, uint64_t length, uint64_t offset) {
  if (fd < 0) return -1;
  constexpr uint64_t kMaxChunk = 0x40000000;  // 1 GiB per call
  auto* out = static_cast<char*>(buffer);
  uint64_t done = 0;
  while (done < length) {
    uint64_t want = std::min(length - done, kMaxChunk);
    uint64_t at = offset + done;
    if (at > static_cast<uint64_t>(INT64_MAX)) break;  // beyond any file: end of file
    ssize_t got = ::pread(fd, out + done, static_cast<size_t>(want), static_cast<off_t>(at));
    if (got < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? static_cast<int64_t>(done) : -1;
    }
    if (got == 0) break;
    done += static_cast<uint64_t>(got);
  }
  return static_cast<int64_t>(done);
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

bool set_uncached(int fd, uint64_t offset, uint64_t length) {
  if (fd < 0) return false;
  // The page cache may hold a file in blocks of up to 2 MiB, and a block reaching past the range
  // would be kept, so the range is widened to whole 2 MiB blocks.
  constexpr uint64_t block = uint64_t{2} << 20;
  const uint64_t limit = static_cast<uint64_t>(INT64_MAX);
  if (offset > limit) return true;  // nothing of any file lies there
  const uint64_t start = offset / block * block;
  uint64_t span = 0;  // 0: to the end of the file
  if (length != 0 && length <= limit - offset) {
    const uint64_t end = offset + length;
    const uint64_t up = end % block == 0 ? end : end - end % block + block;
    span = up - start;
  }
  auto advise = [fd](uint64_t at, uint64_t len, int what) {
    int rc;
    do {
      rc = posix_fadvise(fd, static_cast<off_t>(at), static_cast<off_t>(len), what);
    } while (rc == EINTR);
    return rc == 0;
  };
  // For the whole file the descriptor also stops reading ahead: pages read ahead of a span
  // would stay cached after that span's pages were dropped.
  if (offset == 0 && length == 0 && !advise(0, 0, POSIX_FADV_RANDOM)) return false;
  return advise(start, span, POSIX_FADV_DONTNEED);
}

std::filesystem::path make_temp_file(const std::string& prefix) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec || dir.empty()) return {};
  std::string tmpl = (dir / (prefix + "XXXXXX.tmp")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = mkstemps(buf.data(), 4);
  if (fd < 0) return {};
  ::close(fd);
  return std::filesystem::path(buf.data());
}

bool same_device(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev;
}

std::filesystem::path exe_dir() {
  std::vector<char> buf(260);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0) return {};
    if (static_cast<size_t>(n) < buf.size()) {
      return std::filesystem::path(std::string(buf.data(), static_cast<size_t>(n))).parent_path();
    }
    buf.resize(buf.size() * 2);  // the name was cut
  }
}

std::filesystem::path beside_exe(const std::filesystem::path& path) {
  if (path.is_absolute()) return path;
  std::filesystem::path dir = exe_dir();
  if (dir.empty()) return path;
  return (dir / path).lexically_normal();
}

void* dl_open(const std::string& name, std::string* error) {
  void* h = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr && error != nullptr) {
    const char* why = dlerror();
    *error = why ? why : "unknown dlopen error";
  }
  return h;
}

void* dl_sym(void* handle, const char* symbol) {
  if (handle == nullptr || symbol == nullptr) return nullptr;
  return dlsym(handle, symbol);
}

namespace {
int collect_module(struct dl_phdr_info* info, size_t, void* data) {
  auto* names = static_cast<std::vector<std::string>*>(data);
  names->emplace_back(info->dlpi_name ? info->dlpi_name : "");
  return 0;
}
}  // namespace

void* dl_sym_any(const char* symbol) {
  if (symbol == nullptr) return nullptr;
  // Names first, look-ups after: the loader must not be re-entered while it lists modules.
  std::vector<std::string> names;
  dl_iterate_phdr(collect_module, &names);
  for (const std::string& name : names) {
    // The program itself is listed with an empty name; dlopen(nullptr) is its handle.
    void* h = dlopen(name.empty() ? nullptr : name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (h == nullptr) continue;
    void* p = dlsym(h, symbol);
    dlclose(h);
    if (p != nullptr) return p;
  }
  return nullptr;
}

bool install_interrupt(InterruptHandler handler) {
  struct sigaction sa, old;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGINT, &sa, &old) != 0) return false;
  g_saved_interrupt = old;
  return true;
}

void restore_interrupt() { (void)sigaction(SIGINT, &g_saved_interrupt, nullptr); }

void set_env(const std::string& name, const std::string& value, bool overwrite) {
  (void)::setenv(name.c_str(), value.c_str(), overwrite ? 1 : 0);
}

bool stdin_is_tty() { return isatty(0) == 1; }

}  // namespace quon::os
