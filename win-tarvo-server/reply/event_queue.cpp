// The per-stream queue between the generating thread and the socket writer.
#include "win-tarvo-server/reply/event_queue.h"

#include <cstdio>

#include "win-tarvo-server/foundation/shutdown.h"

namespace quon {

void EventQueue::note_fill_locked(Clock::time_point now) {
  if (held_locked() < limits_.capacity) {
    full_since_.reset();
  } else if (!full_since_) {
    full_since_ = now;
  }
}

bool EventQueue::open_locked(Clock::time_point now) {
  if (gone_ || stalled_ || ending_) return false;
  if (!full_since_ || now - *full_since_ < limits_.stall) return true;
  stalled_ = true;
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - *full_since_).count();
  std::fprintf(stderr,
               "[mlx-tarvo] client read nothing of %zu bytes for %lld ms \xE2\x80\x94 stream "
               "ended\n",
               held_locked(), static_cast<long long>(waited));
  // Nothing queued will be written any more; the writer may still be inside a socket write.
  std::string().swap(pending_);
  cv_.notify_all();
  return false;
}

bool EventQueue::push(std::string_view bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    const Clock::time_point now = Clock::now();
    if (closed_ || !open_locked(now)) return false;
    pending_.append(bytes);
    note_fill_locked(now);
  }
  cv_.notify_all();
  return true;
}

bool EventQueue::has_room() {
  std::lock_guard<std::mutex> lock(mu_);
  return held_locked() < limits_.capacity;
}

bool EventQueue::open() {
  std::lock_guard<std::mutex> lock(mu_);
  return open_locked(Clock::now());
}

void EventQueue::close(bool failed) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    failed_ = failed_ || failed;
  }
  cv_.notify_all();
}

bool EventQueue::stalled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stalled_;
}

bool EventQueue::drain(httplib::DataSink& sink) {
  const OpenStream counted;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (gone_ || stalled_) return false;
    if (!ending_ && !closed_ && shutdown_requested()) ending_ = true;
    if (pending_.empty()) {
      if (closed_) break;
      if (ending_) {
        // What was generated went out above; the client now learns why nothing follows, in
        // a body that ends properly.
        const std::string last = std::move(farewell_);
        gone_ = true;
        lock.unlock();
        if (!last.empty() && !sink.write(last.data(), last.size())) return false;
        if (sink.done) sink.done();
        return true;
      }
      // The probe interval also bounds how late the process's end is noticed.
      const bool woken = cv_.wait_for(lock, limits_.probe,
                                      [this] { return !pending_.empty() || closed_ || stalled_; });
      if (woken) continue;
      // Nothing to write for a while (a long prefill, content held back): a client that hung
      // up is noticed here rather than at the next event.
      lock.unlock();
      const bool alive = !sink.is_writable || sink.is_writable();
      lock.lock();
      if (!alive) {
        gone_ = true;
        std::string().swap(pending_);
        return false;
      }
      continue;
    }
    std::string chunk;
    chunk.swap(pending_);
    in_flight_ = chunk.size();
    lock.unlock();
    const bool written = sink.write(chunk.data(), chunk.size());
    lock.lock();
    in_flight_ = 0;
    note_fill_locked(Clock::now());
    if (!written) {
      gone_ = true;
      std::string().swap(pending_);
      return false;
    }
  }
  const bool failed = failed_;
  lock.unlock();
  if (sink.done) sink.done();
  return !failed;
}

void EventQueue::set_farewell(std::string bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  farewell_ = std::move(bytes);
}

void EventQueue::bind_producer(httplib::DataSink& sink) {
  sink.write = [this](const char* data, size_t size) { return push(std::string_view(data, size)); };
  sink.is_writable = [this] { return open(); };
  sink.done = [this] { close(); };
}

}  // namespace quon
