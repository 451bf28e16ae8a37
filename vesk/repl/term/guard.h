// The terminal guard and the crash path: whatever way the process leaves, the terminal is put
// back first.
#pragma once

#include <source_location>
#include <string_view>

#include "vesk/repl/term/crash_log.h"

namespace vesk::repl::term {

// Installs the panic hook when made; restores the terminal when dropped. The session keeps one
// for its whole lifetime, made before init_terminal.
class TerminalGuard {
 public:
  TerminalGuard();
  ~TerminalGuard();
  TerminalGuard(const TerminalGuard&) = delete;
  TerminalGuard& operator=(const TerminalGuard&) = delete;
};

// Takes over, once per process and keeping what was there before:
// - std::terminate (an uncaught exception on any thread),
// - SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT,
// which run the crash path (restore the terminal, the local backend's exit routine, the crash
// report, "vesk: crash report written to {path}") and then hand on to the previous handler or
// the default action; and SIGTERM, SIGHUP, SIGQUIT, which restore the terminal and then act as
// the signal would have.
void install_panic_hook();

// Runs the crash path for `message` at the caller's location, prints the panic message and
// aborts.
[[noreturn]] void panic(std::string_view message,
                        const std::source_location& at = std::source_location::current());

namespace detail {
// The crash path itself, for one PanicInfo text; runs once per process (a crash during it, or
// a second crash on another thread, only waits for the first to finish).
void run_crash_path(const char* payload);
}  // namespace detail

}  // namespace vesk::repl::term
