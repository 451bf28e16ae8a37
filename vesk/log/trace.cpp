// The per-process trace file.
#include "vesk/log/trace.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "vesk/util/platform.h"

namespace vesk::trace {

// Six is a minimum width: 42 is padded to "[+    42ms]", while 1234567 is printed whole and widens
// the column.
std::string line(std::uint64_t elapsed_ms, std::string_view name, std::string_view detail) {
  return fmt::format("[+{:>6}ms] {} | {}\n", elapsed_ms, name, detail);
}

void emit(std::string_view name, std::string_view detail) {
  // A function-local static is initialised once even when first calls race.
  static const auto start = std::chrono::steady_clock::now();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  const auto home = platform::home_dir();
  if (!home) return;
  const std::filesystem::path dir = *home / ".vesk" / "logs";
  std::error_code ec;
  // The error_code overload does not throw for file-system errors; a missing directory then shows
  // up as a failed open below.
  std::filesystem::create_directories(dir, ec);
  // The pid is read at each call, so a forked child gets its own file.
  const std::filesystem::path file = dir / fmt::format("trace-{}.log", ::getpid());
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // The line is built first and written in one call, with O_APPEND placing it at the file's end.
  const std::string text = line(static_cast<std::uint64_t>(elapsed), name, detail);
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace vesk::trace
