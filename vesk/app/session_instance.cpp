#include "vesk/app/session_instance.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <optional>

#include "vesk/util/platform.h"

namespace vesk::app::session_instance {

namespace fs = std::filesystem;

namespace {

// A signed 32-bit decimal with an optional sign, nothing else.
std::optional<std::int32_t> parse_pid(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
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
  return home.value_or(fs::path(".")) / ".vesk" / "instances";
}

fs::path own_path() {
  return instances_dir() / fmt::format("{}.yaml", static_cast<long>(::getpid()));
}

bool pid_alive(std::int32_t pid) {
  // Zero and negative ids name process groups for kill(2), never one process.
  return pid > 0 && platform::pid_alive(static_cast<std::uint32_t>(pid));
}

void prune_dead() {
  std::error_code ec;
  for (fs::directory_iterator it(instances_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".yaml") continue;
    const auto pid = parse_pid(p.stem().string());
    if (pid && pid_alive(*pid)) continue;
    std::error_code rm;
    fs::remove(p, rm);
  }
}

void register_(const std::string& provider, const std::string& model, const std::string& backend,
               std::uint16_t port, const std::string& workdir) {
  std::error_code ec;
  fs::create_directories(instances_dir(), ec);
  prune_dead();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  const long pid = static_cast<long>(::getpid());
  std::ofstream out(own_path(), std::ios::binary | std::ios::trunc);
  out << record_text(pid, provider, model, backend, port, workdir,
                     static_cast<std::uint64_t>(secs));
}

void deregister() {
  std::error_code ec;
  fs::remove(own_path(), ec);
}

}  // namespace vesk::app::session_instance
