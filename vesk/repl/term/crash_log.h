// The crash report a panic leaves under ~/.vesk.
#pragma once

#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace vesk::repl::term {

// What went wrong, formatted once: the location and message of a panic, the type and message
// of an uncaught exception, or the signal and its address.
struct PanicInfo {
  std::string text;

  static PanicInfo panic(std::string_view message, const std::source_location& at);
  static PanicInfo exception(std::string_view type, std::string_view message);
};

// Appends the six-line report to ~/.vesk/crash-{seconds}.log (creating ~/.vesk) and returns
// the file's path; nothing without a home directory or when the file does not open.
std::optional<std::filesystem::path> write_crash_log(const PanicInfo& info);

namespace detail {

// The crash log for a signal handler: no allocation, only system calls. `path` receives the
// file's path (NUL-terminated) when the report was written. prepare_crash_log must have run.
bool write_crash_log_raw(const char* payload, char* path, std::size_t path_size);
// Fixes the build lines and loads the backtrace machinery, outside any signal handler.
void prepare_crash_log();

// Decimal digits of `v` into `out` (NUL-terminated); returns the length.
std::size_t format_unsigned(unsigned long long v, char* out, int base = 10);

}  // namespace detail
}  // namespace vesk::repl::term
