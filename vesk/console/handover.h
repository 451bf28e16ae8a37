// The hand-over of standard input from the line-mode reader thread to whoever reads the
// terminal itself: a command, or the question tool in line mode.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vesk::repl::input {

// Input for a command or an engine question that reads the terminal itself. While a hand-over
// is open and the reader thread runs, the reader passes each read on here whole instead of
// parsing it, so no key is lost to the line editor; without the reader, standard input is read
// directly.
namespace handover {
class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};
// The next chunk of bytes; none at end of input.
std::optional<std::string> read_bytes();
// One line without its line end; none at end of input before any byte.
std::optional<std::string> read_line();
// The reader's side: true when a hand-over is open and took the bytes.
bool offer(std::span<const std::uint8_t> bytes);
void set_reader_running(bool running);
}  // namespace handover

}  // namespace vesk::repl::input
