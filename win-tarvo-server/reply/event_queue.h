// The bytes of one streamed reply on their way from the thread that generates them to the HTTP
// thread that writes them to the socket. The producer never waits: a client that reads slowly
// or not at all holds up only its own stream, never the model thread that other requests share.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quon {

class EventQueue {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    // Bytes waiting or being written beyond which the queue counts as full; producers that can
    // wait (the growing content and reasoning) hold their text back instead of queueing more.
    size_t capacity = 256u << 10;
    // A queue full for this long belongs to a client that has stopped reading: the stream ends.
    std::chrono::milliseconds stall{3000};
    // How often the writer, with nothing to write, asks whether the client is still there.
    std::chrono::milliseconds probe{50};
  };

  EventQueue() : EventQueue(Limits{}) {}
  explicit EventQueue(Limits limits) : limits_(limits) {}
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // ---- the producer's side; none of these waits on the writer.

  // Queues `bytes`, even past the capacity (an event that cannot be held back, such as the
  // closing ones). False, and nothing queued, once the stream is over for its client.
  bool push(std::string_view bytes);
  // Whether more may be queued without passing the capacity.
  bool has_room();
  // False once the client is gone or has read nothing for the stall time while the queue was
  // full; the producer then stops generating, as for a disconnect.
  bool open();
  // No more bytes will come; `failed` makes the writer report the stream as failed.
  void close(bool failed = false);

  // ---- the HTTP thread's side.

  // Writes everything queued to `sink` as it arrives until close(), then calls the sink's done.
  // Returns false without done when the client went away or stalled, and after a close with
  // `failed`.
  bool drain(httplib::DataSink& sink);

  // The producer's sink: write queues, is_writable is open(), done is close().
  void bind_producer(httplib::DataSink& sink);

  // The last bytes of a stream that the process's end (shutdown_requested) cuts short: once
  // the bytes already queued are written, the writer sends these and ends the body, and the
  // producer is told the stream is over, as for a client that left.
  void set_farewell(std::string bytes);

  bool stalled() const;

 private:
  size_t held_locked() const { return pending_.size() + in_flight_; }
  // Starts or stops the stall clock after the held byte count changed.
  void note_fill_locked(Clock::time_point now);
  bool open_locked(Clock::time_point now);

  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;
  size_t in_flight_ = 0;  // bytes the writer took and is still writing
  std::optional<Clock::time_point> full_since_;
  bool closed_ = false;
  bool failed_ = false;
  bool gone_ = false;
  bool stalled_ = false;
  bool ending_ = false;  // the process is ending: nothing more is queued
  std::string farewell_;
};

}  // namespace quon
