// Where a request ends, read from its bytes before the HTTP library sees them: the framing fields
// of its head and the chunks of a chunked body. The listener holds a request until it is whole,
// so that a slow body never occupies a worker, and refuses every head whose end the library
// could read differently from this reading: bytes of one request are never taken for another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quon {

struct HeadFraming {
  enum class Body { none, length, chunked };
  Body body = Body::none;
  // Body::length: the declared length; UINT64_MAX when its digits do not fit.
  uint64_t length = 0;
  // "Expect: 100-continue": the client waits for a go-ahead before it sends its body. The field
  // lines that ask for it, as [begin, end) offsets in the head, so that the listener, which
  // gives the go-ahead itself, can take them out before the library would give it again.
  bool expects_continue = false;
  std::vector<std::pair<size_t, size_t>> expect_lines;
  // Not empty when the head is refused (400): why, in words for the client.
  std::string refusal;
};

// `head`: the request line, the field lines and the blank line that ends them.
HeadFraming read_head_framing(std::string_view head);

// A chunked body walked as its bytes arrive: each call resumes at the chunk it stopped in, so a
// body that trickles in is not read again from its start.
class ChunkedBody {
 public:
  enum class State { more, complete, malformed };
  // `body`: every byte received after the head so far; a longer view of the same bytes on each
  // call.
  State scan(std::string_view body);
  // complete: the body's length, through the blank line after its last chunk.
  size_t end() const { return next_; }
  // The chunk data of the chunks walked so far.
  uint64_t data_bytes() const { return data_; }
  // malformed: why.
  const std::string& error() const { return error_; }

 private:
  size_t next_ = 0;  // the start of the next chunk's size line
  uint64_t data_ = 0;
  bool last_ = false;
  std::string error_;
};

}  // namespace quon
