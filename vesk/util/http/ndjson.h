// Newline-delimited JSON framing: cuts a body that arrives in arbitrary byte chunks into whole
// lines, decoding each as UTF-8 only once it is complete.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::http {

// Lines end with "\n" or "\r\n"; lines holding only white space are skipped. Text is decoded
// lossily (bad bytes become U+FFFD) over whole lines, so a character split between chunks
// stays intact.
class NdjsonReader {
 public:
  void feed(std::string_view bytes);
  // The next complete non-blank line without its terminator, or none until more bytes arrive.
  std::optional<std::string> next();
  // At end of stream: the last line when it lacked its line feed (and is not blank). Afterwards
  // the reader is empty.
  std::optional<std::string> flush();

 private:
  std::string buf_;
  std::size_t pos_ = 0;   // start of the first unconsumed line in buf_
  std::size_t scan_ = 0;  // bytes before this hold no line feed past pos_
};

}  // namespace vesk::http
