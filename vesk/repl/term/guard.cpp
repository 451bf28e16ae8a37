// The panic hook: std::terminate and the fatal and ending signals.
#include "vesk/repl/term/guard.h"

#include <cxxabi.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "vesk/provider/mlx/lifecycle.h"
#include "vesk/repl/term/capture.h"
#include "vesk/repl/term/init.h"

namespace vesk::repl::term {

namespace {

// Restores the terminal before the process dies and, for crashes, leaves a report. Fatal signals,
// std::terminate and panic each build one payload text and pass it to run_crash_path, which lets a
// single thread do the work; ending signals only restore the terminal. Signal handlers then go
// through hand_on to whatever was installed before. install_panic_hook must run first, because the
// handlers rely on the build lines, terminal descriptor and previous actions it prepares.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kEndingSignals[] = {SIGTERM, SIGHUP, SIGQUIT};

// Indexed by signal number, as hand_on looks entries up by the signal it received.
struct sigaction previous_actions[NSIG];
std::terminate_handler previous_terminate = nullptr;
std::atomic<bool> installed{false};

// Claimed once and never reset, so a process writes at most one report through run_crash_path.
std::atomic<long> crash_owner{0};  // thread id running the crash path, 0 before any crash
std::atomic<bool> crash_done{false};

long thread_id() { return long(syscall(SYS_gettid)); }

void put(int fd, const char* s) {
  std::size_t n = std::strlen(s);
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= std::size_t(w);
  }
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

// Puts the previous disposition back and delivers the signal to it.
void hand_on(int sig, siginfo_t* info, void* ctx) {
  struct sigaction prev = previous_actions[sig];
  const bool is_function = (prev.sa_flags & SA_SIGINFO) != 0
                               ? prev.sa_sigaction != nullptr
                               : (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN);
  if (!is_function) {
    // An ignored fatal signal would only fault again: let it take its default action.
    prev.sa_handler = SIG_DFL;
    prev.sa_flags = 0;
    sigemptyset(&prev.sa_mask);
  }
  // Reinstalled before the call or raise below, so the next delivery meets the old disposition
  // instead of coming back here.
  sigaction(sig, &prev, nullptr);
  if (is_function) {
    if ((prev.sa_flags & SA_SIGINFO) != 0)
      prev.sa_sigaction(sig, info, ctx);
    else
      prev.sa_handler(sig);
    return;
  }
  // Delivered as soon as this handler returns (the signal is blocked until then); a fault
  // returns to the faulting instruction, which then meets the default action.
  raise(sig);
}

void on_fatal_signal(int sig, siginfo_t* info, void* ctx) {
  // Built in fixed buffers because a handler must not allocate. The longest text is 7 + 7 + 2 + 10
  // + 15 + 16 = 57 characters, well inside 160.
  char payload[160] = "signal ";
  std::strcat(payload, signal_name(sig));
  std::strcat(payload, " (");
  char num[32];
  detail::format_unsigned(unsigned(sig), num);
  std::strcat(payload, num);
  std::strcat(payload, ") at address 0x");
  detail::format_unsigned(
      reinterpret_cast<unsigned long long>(info != nullptr ? info->si_addr : nullptr), num, 16);
  std::strcat(payload, num);
  detail::run_crash_path(payload);
  hand_on(sig, info, ctx);
}

void on_ending_signal(int sig, siginfo_t* info, void* ctx) {
  restore_terminal_signal_safe();
  hand_on(sig, info, ctx);
}

std::string demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && d != nullptr ? d : name;
  std::free(d);
  return out;
}

void on_terminate() {
  std::string payload = "terminate called without an active exception";
  // Null when std::terminate was called with no exception in flight; the default payload then
  // stands.
  if (std::exception_ptr ep = std::current_exception()) {
    // The type comes from the runtime, so a thrown int is still named. Rethrowing serves only to
    // reach what(), and other types leave the message empty.
    std::type_info* t = abi::__cxa_current_exception_type();
    std::string type = t != nullptr ? demangle(t->name()) : "unknown";
    std::string message;
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
    payload = PanicInfo::exception(type, message).text;
  }
  detail::run_crash_path(payload.c_str());
  // The previous handler normally ends the process. If that happens through abort, SIGABRT enters
  // run_crash_path again on this thread, which returns at once, so no second report appears.
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

}  // namespace

namespace detail {

void run_crash_path(const char* payload) {
  const long me = thread_id();
  long owner = 0;
  // On failure the exchange stores the current owner's id in owner, which tells a nested crash
  // from one on another thread.
  if (!crash_owner.compare_exchange_strong(owner, me)) {
    if (owner == me) return;  // a crash inside the crash path: hand on at once
    // Another thread is writing the report; give it the time to finish before this one ends
    // the process.
    for (int i = 0; i < 300 && !crash_done.load(); ++i) {
      timespec ts{0, 10'000'000};
      nanosleep(&ts, nullptr);
    }
    return;
  }
  // Comes before the report, so the line naming the file lands on the normal screen and the
  // terminal is usable even if a later step crashes.
  restore_terminal_signal_safe();
  provider::mlx::lifecycle::on_exit();
  char path[PATH_MAX];
  if (write_crash_log_raw(payload, path, sizeof path)) {
    const int err = crash_stderr_fd();
    put(err, "vesk: crash report written to ");
    put(err, path);
    put(err, "\n");
  }
  // Set even when no report could be written, since waiting threads need only know that the path
  // is over.
  crash_done.store(true);
}

}  // namespace detail

void install_panic_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Both preparations precede the handlers: the signal-safe restore only reads the stored
    // descriptor and never takes one itself.
    detail::prepare_crash_log();
    (void)terminal_fd();
    previous_terminate = std::set_terminate(on_terminate);
    struct sigaction sa {};
    sa.sa_sigaction = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    // SA_ONSTACK uses a thread's alternate signal stack where one is set, which a stack overflow
    // needs for the handler to run at all.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    for (int sig : kFatalSignals) sigaction(sig, &sa, &previous_actions[sig]);
    sa.sa_sigaction = on_ending_signal;
    sa.sa_flags = SA_SIGINFO;
    for (int sig : kEndingSignals) sigaction(sig, &sa, &previous_actions[sig]);
    installed.store(true);
  });
}

void panic(std::string_view message, const std::source_location& at) {
  PanicInfo info = PanicInfo::panic(message, at);
  // Without the hook only the message and the abort remain. With it, the abort's SIGABRT finds
  // this thread already the owner and goes straight to hand_on.
  if (installed.load()) detail::run_crash_path(info.text.c_str());
  std::string line = "vesk: " + info.text + "\n";
  put(crash_stderr_fd(), line.c_str());
  std::abort();
}

TerminalGuard::TerminalGuard() { install_panic_hook(); }

// Only the terminal modes are undone; the hook stays installed for the rest of the process.
TerminalGuard::~TerminalGuard() { (void)restore_terminal(); }

}  // namespace vesk::repl::term
