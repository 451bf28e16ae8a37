#include "vesk/app/session_instance.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>

#include "vesk/util/atomic.h"
#include "vesk/util/platform.h"

namespace vesk::app::session_instance {

namespace fs = std::filesystem;

namespace {

// A record whose name is a process id that no longer runs. EPERM means the process exists but
// belongs to someone else: it stays.
bool is_dead_record(const fs::path& p) {
  if (p.extension() != ".yaml") return false;
  const std::string stem = p.stem().string();
  long pid = 0;
  auto [end, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), pid);
  if (ec != std::errc() || end != stem.data() + stem.size() || pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

std::string record_text(long pid, const std::string& provider, const std::string& model,
                        const std::string& backend, std::uint16_t port, const std::string& workdir,
                        std::uint64_t started_at) {
  return fmt::format(
      "pid: {}\nprovider: {}\nmodel: {}\nbackend: {}\nport: {}\nworkdir: {}\nstarted_at: {}\n", pid,
      provider, model, backend, port, workdir, started_at);
}

fs::path instances_dir() {
  auto home = platform::home_dir();
  if (!home) return {};
  return *home / ".vesk" / "instances";
}

void register_(const std::string& provider, const std::string& model, const std::string& backend,
               std::uint16_t port, const std::string& workdir) {
  const fs::path dir = instances_dir();
  if (dir.empty()) return;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_dead_record(it->path())) fs::remove(it->path(), ec);
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  const long pid = static_cast<long>(::getpid());
  (void)util::atomic_write(dir / fmt::format("{}.yaml", pid),
                           record_text(pid, provider, model, backend, port, workdir, secs));
}

void deregister() {
  const fs::path dir = instances_dir();
  if (dir.empty()) return;
  std::error_code ec;
  fs::remove(dir / fmt::format("{}.yaml", static_cast<long>(::getpid())), ec);
}

}  // namespace vesk::app::session_instance
