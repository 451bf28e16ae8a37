// The line-mode input: a reader thread on standard input, the byte parser that turns what it
// reads into input events, and the discard of queued console input.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vesk/console/handover.h"
#include "vesk/util/rt/channel.h"

namespace vesk::repl::input {

namespace events {
// A typed character, a key sequence, an Enter of the keyboard protocol, or an unbracketed chunk
// of several bytes that holds a line break.
struct Bytes {
  std::string text;
  bool control = false;
  bool csi = false;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};
struct Paste {
  std::string text;
  friend bool operator==(const Paste&, const Paste&) = default;
};
struct Resize {
  friend bool operator==(const Resize&, const Resize&) = default;
};
struct Close {
  friend bool operator==(const Close&, const Close&) = default;
};
using InputEvent = std::variant<Bytes, Paste, Resize, Close>;
}  // namespace events

using events::InputEvent;

namespace parser {

enum class ParserState : std::uint8_t {
  Normal = 0,
  Escape = 1,
  EscapeInPaste = 2,
  Csi = 3,
  CsiInPaste = 4,
  Osc = 5,
  Dcs = 6,
  Ss3 = 7,
  InPaste = 8,
};

class Parser {
 public:
  explicit Parser(rt::Sender<InputEvent> tx) : tx(std::move(tx)) {}

  void byte(std::uint8_t b);
  void feed(std::span<const std::uint8_t> bytes);

  std::vector<std::uint8_t> seq;
  std::string paste;
  rt::Sender<InputEvent> tx;
  ParserState state = ParserState::Normal;

 private:
  void emit(InputEvent e);
  void typed(std::uint8_t b);
  void paste_byte(std::uint8_t b);
  void emit_seq(bool csi);
  void key_report();

  // The bytes of a UTF-8 character still being collected (typed text and paste).
  std::string pending_;
  std::size_t pending_len_ = 0;
};

}  // namespace parser

// The whole text with invalid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> bytes);

namespace thread {

// Routes one read: a lone ESC interrupts; a letter or a typed word may answer a waiting
// permission question; a chunk with a line break is one Bytes event; the rest is parsed.
void handle_chunk(std::span<const std::uint8_t> bytes, rt::Sender<InputEvent>& tx,
                  parser::Parser& parser);

// How long a lone ESC waits for the rest of a key sequence before it counts as the Esc key.
inline constexpr std::chrono::milliseconds kEscapeWait{40};

// Set by the line-mode front end while a turn runs: Ctrl+C then interrupts the turn, as Esc
// does, instead of reaching the line editor after the turn.
void set_turn_running(bool running);

// Starts the detached reader of standard input; the front end awaits the receiver.
rt::Receiver<InputEvent> start();
// The same over any descriptor (tests give it a pipe).
rt::Receiver<InputEvent> start_on(int fd);

}  // namespace thread

namespace flush {
// Discards input that is queued on standard input and not yet read.
void flush_stdin();
}  // namespace flush

}  // namespace vesk::repl::input
