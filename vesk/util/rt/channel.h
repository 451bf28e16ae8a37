// Multi-producer, single-consumer channels, bounded and unbounded, with close, time-limited
// receive and stop-token cancellation of every blocking call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "vesk/util/rt/waitable.h"

namespace vesk::rt {

template <class T>
class Sender;
template <class T>
class Receiver;
class Select;

// Why a send did not deliver; the value comes back to the caller.
template <class T>
struct SendError {
  enum class Kind {
    Closed,   // the receiver closed the channel or was dropped
    Full,     // try_send only: a bounded channel had no room
    Stopped,  // the caller's stop token fired while waiting for room
  };
  Kind kind;
  T value;
};

enum class RecvError {
  Empty,    // try_recv: nothing queued yet
  Timeout,  // recv_for / recv_until: the time ran out
  Closed,   // every sender is gone (or the channel was closed) and the queue is drained
  Stopped,  // the caller's stop token fired
};

namespace detail {

template <class T>
class ChannelCore final : public Waitable {
 public:
  explicit ChannelCore(std::size_t capacity) : capacity_(capacity) {}

  bool ready() override {
    std::lock_guard lock(mutex_);
    return !queue_.empty() || closed_for_receiver();
  }

  std::mutex mutex_;
  std::condition_variable_any readable_;
  std::condition_variable_any writable_;
  std::deque<T> queue_;
  const std::size_t capacity_;  // 0: unbounded
  std::size_t senders_ = 0;
  bool closed_ = false;  // closed by the receiver (close() or drop)

  bool closed_for_receiver() const { return closed_ || senders_ == 0; }
  bool full() const { return capacity_ != 0 && queue_.size() >= capacity_; }
  // Caller holds mutex_.
  void pushed() {
    readable_.notify_one();
    notify_waiters();
  }
  // Caller holds mutex_.
  void wake_all() {
    readable_.notify_all();
    writable_.notify_all();
    notify_waiters();
  }

 protected:
  std::mutex& waitable_mutex() override { return mutex_; }
};

}  // namespace detail

// The sending half. Copy it to get more producers; the channel closes for the receiver when
// the last copy is dropped.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : core_(o.core_) { attach(); }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      Sender copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      detach();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  // Queues `value`, waiting for room while a bounded channel is full. Fails when the receiver
  // closed the channel (also while waiting) or when `stop` fires.
  std::expected<void, SendError<T>> send(T value, std::stop_token stop = {}) {
    using Err = SendError<T>;
    if (!core_) return std::unexpected(Err{Err::Kind::Closed, std::move(value)});
    std::unique_lock lock(core_->mutex_);
    core_->writable_.wait(lock, stop, [&] { return core_->closed_ || !core_->full(); });
    if (core_->closed_) return std::unexpected(Err{Err::Kind::Closed, std::move(value)});
    if (core_->full()) return std::unexpected(Err{Err::Kind::Stopped, std::move(value)});
    push(std::move(value));
    return {};
  }

  // Queues `value` only if there is room now.
  std::expected<void, SendError<T>> try_send(T value) {
    using Err = SendError<T>;
    if (!core_) return std::unexpected(Err{Err::Kind::Closed, std::move(value)});
    std::lock_guard lock(core_->mutex_);
    if (core_->closed_) return std::unexpected(Err{Err::Kind::Closed, std::move(value)});
    if (core_->full()) return std::unexpected(Err{Err::Kind::Full, std::move(value)});
    push(std::move(value));
    return {};
  }

  // True once the receiver closed the channel or was dropped: nothing sent will be read.
  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex_);
    return core_->closed_;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);

  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    attach();
  }
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex_);
    ++core_->senders_;
  }
  void detach() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex_);
      if (--core_->senders_ == 0) core_->wake_all();
    }
    core_.reset();
  }
  // Caller holds the lock.
  void push(T value) {
    core_->queue_.push_back(std::move(value));
    core_->pushed();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// The receiving half; there is exactly one. Dropping it closes the channel for the senders
// and discards what was still queued.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { drop(); }

  // The next value; empty once the channel is closed and drained, or when `stop` fires.
  std::optional<T> recv(std::stop_token stop = {}) {
    auto r = recv_until(Clock::time_point::max(), std::move(stop));
    if (!r) return std::nullopt;
    return std::move(*r);
  }

  std::expected<T, RecvError> recv_for(std::chrono::nanoseconds timeout,
                                       std::stop_token stop = {}) {
    return recv_until(deadline_after(timeout), std::move(stop));
  }

  std::expected<T, RecvError> recv_until(Clock::time_point deadline, std::stop_token stop = {}) {
    if (!core_) return std::unexpected(RecvError::Closed);
    std::unique_lock lock(core_->mutex_);
    auto ready = [&] { return !core_->queue_.empty() || core_->closed_for_receiver(); };
    if (deadline == Clock::time_point::max()) {
      core_->readable_.wait(lock, stop, ready);
    } else {
      core_->readable_.wait_until(lock, stop, deadline, ready);
    }
    if (!core_->queue_.empty()) return pop();
    if (core_->closed_for_receiver()) return std::unexpected(RecvError::Closed);
    if (stop.stop_requested()) return std::unexpected(RecvError::Stopped);
    return std::unexpected(RecvError::Timeout);
  }

  std::expected<T, RecvError> try_recv() {
    if (!core_) return std::unexpected(RecvError::Closed);
    std::lock_guard lock(core_->mutex_);
    if (!core_->queue_.empty()) return pop();
    return std::unexpected(core_->closed_for_receiver() ? RecvError::Closed : RecvError::Empty);
  }

  // Refuses further sends (senders waiting for room fail at once); what is queued can still
  // be received.
  void close() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex_);
    core_->closed_ = true;
    core_->wake_all();
  }

  std::size_t size() const {
    if (!core_) return 0;
    std::lock_guard lock(core_->mutex_);
    return core_->queue_.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  friend class Select;

  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  // Caller holds the lock.
  T pop() {
    T v = std::move(core_->queue_.front());
    core_->queue_.pop_front();
    core_->writable_.notify_one();
    return v;
  }
  void drop() {
    if (!core_) return;
    std::deque<T> discarded;
    {
      std::lock_guard lock(core_->mutex_);
      core_->closed_ = true;
      discarded.swap(core_->queue_);
      core_->wake_all();
    }
    // Values are destroyed outside the lock: a value's destructor may itself use the channel.
    discarded.clear();
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

// A channel that holds at most `capacity` values (a capacity of 0 is taken as 1); send waits
// for room.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  return make_channel<T>(capacity == 0 ? 1 : capacity);
}

// A channel without a bound; send never waits.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return make_channel<T>(0);
}

}  // namespace vesk::rt
