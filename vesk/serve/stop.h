// Ending the HTTP transport on SIGTERM or SIGINT: every open event stream ends with a closing
// error event and a complete body, the listener stops taking connections, and the process then
// ends by the same signal, as it would have without any of this.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

namespace vesk::serve::stop {

// The message of the error event that ends a stream when the server stops.
inline constexpr const char* kMessage = "the server is shutting down";
// How long the open streams get to write their closing events.
inline constexpr std::chrono::seconds kGrace{3};

// Fires once a stop signal has come; waits of the streams take it.
std::stop_token token();
bool requested();

// Counts an open stream, or a whole reply being made, for as long as it lives, so the stop waits
// for its last bytes.
class StreamGuard {
 public:
  StreamGuard();
  ~StreamGuard();
  StreamGuard(const StreamGuard&) = delete;
  StreamGuard& operator=(const StreamGuard&) = delete;
};

// Catches SIGTERM and SIGINT from now on. At the first: the token fires, the open streams get up
// to kGrace to end, `stop_accepting` runs, then `cleanup`, and the signal is raised again with
// its default action. A second signal ends the process at once.
void on_signal(std::function<void()> stop_accepting, std::function<void()> cleanup);
// Where the main thread waits, once the listener has stopped for a signal, for that end.
[[noreturn]] void wait_for_exit();

}  // namespace vesk::serve::stop
