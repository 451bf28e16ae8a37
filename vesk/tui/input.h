// The input decoder: raw terminal bytes to events, and a reader thread that feeds it from a
// descriptor and sends the events into a channel.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vesk/tui/event.h"
#include "vesk/util/rt/channel.h"

namespace vesk::tui {

// Understands control bytes, UTF-8 (also split across reads), Alt as an ESC prefix, CSI
// sequences with modifiers and event kinds (the "CSI u" form included), SS3, SGR mouse reports,
// focus reports and bracketed paste. Bytes that may begin a longer sequence are held back until
// more arrive or the caller gives up waiting (flush).
class InputDecoder {
 public:
  std::vector<Event> feed(std::string_view bytes);
  // True while bytes are held back (outside a paste, where only the end marker finishes it).
  bool pending() const { return !buf_.empty() && !in_paste_; }
  // The held-back bytes taken as they are: a lone ESC is Esc, ESC and one more byte is Alt with
  // that key.
  std::vector<Event> flush();

 private:
  void decode(std::vector<Event>& out);
  std::string buf_;
  bool in_paste_ = false;
  std::string paste_;
};

// How long a lone ESC waits for the rest of a sequence before it counts as Esc.
inline constexpr std::chrono::milliseconds kEscTimeout{50};

// Reads `input_fd` on a thread of its own until stopped, the channel closes or the read fails
// (then a ReadErrorEvent is the last event). SIGWINCH becomes a ResizeEvent with the size of
// `size_fd`. The descriptors are not owned.
class InputReader {
 public:
  InputReader(int input_fd, int size_fd, rt::Sender<Event> tx,
              std::chrono::milliseconds esc_timeout = kEscTimeout);
  ~InputReader();
  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;

  // Ends the thread and waits for it.
  void stop();

 private:
  void run(int input_fd, int size_fd, rt::Sender<Event> tx, std::chrono::milliseconds timeout);
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace vesk::tui
