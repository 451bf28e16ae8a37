// The stop signal's handling: the handler only wakes a watcher thread, which does the rest.
#include "vesk/serve/stop.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

namespace vesk::serve::stop {

namespace {

std::stop_source& source() {
  static std::stop_source s;
  return s;
}

std::mutex g_mutex;
std::condition_variable g_streams_done;
std::size_t g_streams = 0;  // guarded by g_mutex

int g_pipe[2] = {-1, -1};
std::atomic<int> g_signal{0};

void on_stop_signal(int sig) {
  int expected = 0;
  if (!g_signal.compare_exchange_strong(expected, sig)) {
    // Asked twice: no more waiting.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

std::stop_token token() { return source().get_token(); }
bool requested() { return source().stop_requested(); }

StreamGuard::StreamGuard() {
  std::lock_guard lock(g_mutex);
  ++g_streams;
}

StreamGuard::~StreamGuard() {
  std::lock_guard lock(g_mutex);
  if (--g_streams == 0) g_streams_done.notify_all();
}

void on_signal(std::function<void()> stop_accepting, std::function<void()> cleanup) {
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
  std::thread([stop_accepting = std::move(stop_accepting), cleanup = std::move(cleanup)] {
    char byte;
    while (::read(g_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    const int sig = g_signal.load();
    // The streams end first and the listener stops after them: stopping it ends the loop that
    // writes a stream's body at its next chunk, so a stream that is between two events when
    // the listener stops would be cut before its closing event.
    source().request_stop();
    {
      std::unique_lock lock(g_mutex);
      g_streams_done.wait_for(lock, kGrace, [] { return g_streams == 0; });
    }
    stop_accepting();
    cleanup();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  ::sigemptyset(&sa.sa_mask);
  for (const int sig : {SIGTERM, SIGINT}) {
    // A signal the starter chose to ignore (a background job's SIGINT) stays ignored.
    struct sigaction before {};
    if (::sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

void wait_for_exit() {
  for (;;) ::pause();
}

}  // namespace vesk::serve::stop
