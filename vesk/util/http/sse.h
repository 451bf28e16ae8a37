// Server-sent-event framing: cuts a body that arrives in arbitrary byte chunks into whole
// events, decoding each as UTF-8 only once it is complete.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::http {

struct SseFrame {
  std::string event;              // the last `event:` field; empty when the frame had none
  std::string data;               // the `data:` lines joined with "\n"
  std::optional<std::string> id;  // the last `id:` field, when there was one

  bool operator==(const SseFrame&) const = default;
};

// Lines end with "\n" or "\r\n"; a blank line ends a frame. One space after a field's colon is
// dropped ("data:x" and "data: x" both give "x"); a line without a colon is a field with an
// empty value; lines starting with ":" are comments; unknown fields are skipped. A frame made
// only of comments is not handed out. Text is decoded lossily (bad bytes become U+FFFD) over
// whole frames, never over a read, so a character split between chunks stays intact.
class SseReader {
 public:
  void feed(std::string_view bytes);
  // The next complete frame, or none until more bytes arrive.
  std::optional<SseFrame> next();
  // At end of stream, once next() has returned none: the frame that was begun but not ended by
  // a blank line (a cut stream, or a peer that omits the last blank line), a last line without
  // its line feed included. Afterwards the reader is empty. (Frames still complete in the
  // buffer come first, so calling it until none is also safe.)
  std::optional<SseFrame> flush();

 private:
  // Applies one line (without its terminator); true when it ended a frame worth handing out.
  bool apply_line(std::string_view line);
  SseFrame take_frame();

  std::string buf_;
  std::size_t pos_ = 0;   // start of the first unconsumed line in buf_
  std::size_t scan_ = 0;  // bytes before this hold no line feed past pos_
  // The frame being built, as raw bytes until it is complete.
  std::string event_;
  std::string data_;
  std::optional<std::string> id_;
  bool has_fields_ = false;
  bool has_data_ = false;
};

}  // namespace vesk::http
