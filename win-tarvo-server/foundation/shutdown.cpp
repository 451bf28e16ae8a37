/*
 * Pairs a one-way stop flag with a count of live streams. Constructing an OpenStream raises the
 * count and destroying it lowers it and wakes waiters, while wait_for_open_streams sleeps until
 * the count is zero or the limit passes. Setting the flag neither changes the count nor wakes a
 * waiter.
 */
#include "win-tarvo-server/foundation/shutdown.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace quon {
namespace {

std::atomic<bool> g_requested{false};

struct Streams {
  std::mutex mu;
  std::condition_variable cv;
  int open = 0;
};

// Never destroyed: streams may still end while the process goes down.
Streams& streams() {
  static Streams* s = new Streams;
  return *s;
}

}  // namespace

bool shutdown_requested() { return g_requested.load(std::memory_order_acquire); }

void request_shutdown() { g_requested.store(true, std::memory_order_release); }

OpenStream::OpenStream() {
  std::lock_guard<std::mutex> lock(streams().mu);
  ++streams().open;
}

OpenStream::~OpenStream() {
  Streams& s = streams();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    --s.open;
  }
  // Notified after the lock is released, so a woken waiter need not block on it.
  s.cv.notify_all();
}

int open_streams() {
  std::lock_guard<std::mutex> lock(streams().mu);
  return streams().open;
}

bool wait_for_open_streams(std::chrono::milliseconds limit) {
  Streams& s = streams();
  std::unique_lock<std::mutex> lock(s.mu);
  return s.cv.wait_for(lock, limit, [&s] { return s.open == 0; });
}

}  // namespace quon
