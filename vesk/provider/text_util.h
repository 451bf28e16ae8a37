// Cuts a byte stream into lines and decodes each whole line as UTF-8, so a character split
// across two reads of the body is never turned into replacement characters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::provider {

class LineBuffer {
 public:
  LineBuffer() { bytes_.reserve(4096); }
  void append(std::string_view bytes) { bytes_.append(bytes); }
  // The next complete line without its line feed (and without one carriage return before
  // it); none until a line feed has arrived.
  std::optional<std::string> next_line();
  // What is left after the last line feed, decoded; the buffer is emptied.
  std::string take_rest();

 private:
  std::string bytes_;
  std::size_t start_ = 0;
};

std::string_view trim_ws(std::string_view s);

}  // namespace vesk::provider
