// The end of a serving process on SIGTERM or SIGINT: the replies being streamed hear of it
// in-band and end their bodies properly, so that a client reads an error rather than a broken
// connection, and the process then ends as the signal would have ended it.
#pragma once

#include <chrono>

namespace quon {

// True once the process is ending; set by request_shutdown and never cleared.
bool shutdown_requested();
void request_shutdown();

// A stream being written to its client, counted for the wait below while it lives.
class OpenStream {
 public:
  OpenStream();
  ~OpenStream();
  OpenStream(const OpenStream&) = delete;
  OpenStream& operator=(const OpenStream&) = delete;
};

int open_streams();
// Waits until no stream is open or `limit` has passed; true when none is left.
bool wait_for_open_streams(std::chrono::milliseconds limit);

}  // namespace quon
