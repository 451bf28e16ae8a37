// POSIX implementations of the platform helpers.
#include "vesk/util/platform.h"

#include <signal.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

#include "vesk/util/env_lock.h"

namespace vesk::platform {
namespace {

// kill(2) reads 0 and negative ids as process groups; only plain ids reach it.
bool is_single_pid(std::uint32_t pid) {
  return pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX);
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  const auto home = util::env::get("HOME");
  if (!home || home->empty()) return std::nullopt;
  return std::filesystem::path(*home);
}

std::string bash_program() {
  const auto chosen = util::env::get("VESK_BASH");
  if (chosen && !chosen->empty()) return *chosen;
  return "bash";
}

std::expected<std::uint64_t, std::error_code> free_bytes(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

std::expected<void, std::error_code> terminate(std::uint32_t pid) {
  if (!is_single_pid(pid)) return {};
  if (::kill(static_cast<pid_t>(pid), SIGTERM) == 0) return {};
  if (errno == ESRCH) return {};
  return std::unexpected(std::error_code(errno, std::generic_category()));
}

namespace {
// An ended child that its parent has not reaped yet still answers kill(2); it is gone all the
// same.
bool is_zombie(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}
}  // namespace

bool pid_alive(std::uint32_t pid) {
  if (!is_single_pid(pid)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return !is_zombie(pid);
  return errno == EPERM;
}

UtcParts utc_parts(std::uint64_t secs) {
  const std::uint64_t days = secs / 86400;
  const std::uint64_t sod = secs % 86400;
  // Days are shifted so that 400-year eras start on 1 March 0000; the unsigned day count can
  // never be negative, so the era arithmetic needs no floor correction.
  const std::uint64_t z = days + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::uint64_t m = mp < 10 ? mp + 3 : mp - 9;
  std::int64_t y = static_cast<std::int64_t>(yoe + era * 400);
  if (m <= 2) ++y;
  return UtcParts{y,
                  static_cast<std::uint32_t>(m),
                  static_cast<std::uint32_t>(d),
                  static_cast<std::uint32_t>(sod / 3600),
                  static_cast<std::uint32_t>(sod % 3600 / 60),
                  static_cast<std::uint32_t>(sod % 60)};
}

}  // namespace vesk::platform
