// The reader thread on standard input and the routing of each read.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>

#include "vesk/console/interrupt.h"
#include "vesk/permissions/prompt.h"
#include "vesk/repl/input/input.h"

namespace vesk::repl::input {
namespace {

constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kCtrlC = 0x03;

std::atomic<bool> g_turn_running{false};

bool valid_utf8(std::span<const std::uint8_t> bytes) {
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return lossy_utf8(bytes) == raw;
}

bool ascii_letter(std::uint8_t b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }

// One read; 0 at end of input, -1 on an error other than an interruption by a signal.
ssize_t read_some(int fd, std::uint8_t* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

bool readable_within(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (r >= 0) return r > 0;
    if (errno != EINTR) return false;
  }
}

void reader(int fd, rt::Sender<InputEvent> tx) {
  parser::Parser parser(tx);
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    ssize_t got = read_some(fd, buf.data(), buf.size());
    if (got <= 0) break;
    std::size_t n = static_cast<std::size_t>(got);
    // An ESC alone may be the first byte of a key sequence that a slow link split; it is the
    // Esc key only when nothing follows it soon.
    if (n == 1 && buf[0] == kEsc && readable_within(fd, thread::kEscapeWait)) {
      got = read_some(fd, buf.data() + 1, buf.size() - 1);
      if (got > 0) n += static_cast<std::size_t>(got);
      thread::handle_chunk(std::span(buf.data(), n), tx, parser);
      if (got <= 0) break;
      continue;
    }
    thread::handle_chunk(std::span(buf.data(), n), tx, parser);
  }
  handover::set_reader_running(false);
  (void)tx.send(events::Close{});
}

}  // namespace

namespace thread {

void handle_chunk(std::span<const std::uint8_t> bytes, rt::Sender<InputEvent>& tx,
                  parser::Parser& parser) {
  namespace prompt = permissions::prompt;
  if (bytes.empty()) return;
  if (handover::offer(bytes)) return;
  // Inside a paste or a sequence that an earlier read began, every byte belongs to it: a paste
  // larger than one read spans several, and its pieces are neither keys nor answers.
  if (parser.state != parser::ParserState::Normal) {
    parser.feed(bytes);
    return;
  }
  if (bytes.size() == 1) {
    const std::uint8_t b = bytes[0];
    // Ctrl+C at an idle prompt discards the line (the editor's handler); during a turn it
    // stops the turn, and the line being typed stays.
    if (b == kEsc || (b == kCtrlC && g_turn_running.load())) {
      request_interrupt();
      return;
    }
    if (ascii_letter(b) && prompt::route_typed_choice_to_perm(prompt::choice_for_key(b))) return;
    parser.byte(b);
    return;
  }
  if (bytes[0] != kEsc) {
    const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (valid_utf8(bytes) && prompt::route_typed_text_to_perm(raw)) return;
    if (raw.find_first_of("\r\n") != std::string_view::npos) {
      (void)tx.send(events::Bytes{lossy_utf8(bytes), false, false});
      return;
    }
  }
  parser.feed(bytes);
}

void set_turn_running(bool running) { g_turn_running.store(running); }

rt::Receiver<InputEvent> start_on(int fd) {
  auto [tx, rx] = rt::unbounded_channel<InputEvent>();
  // Counted before the thread runs, so a command that reads right away waits for its bytes.
  handover::set_reader_running(true);
  try {
    std::thread(reader, fd, std::move(tx)).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  return std::move(rx);
}

rt::Receiver<InputEvent> start() { return start_on(STDIN_FILENO); }

}  // namespace thread

namespace flush {
void flush_stdin() {
  if (::isatty(STDIN_FILENO) != 1) return;
  (void)::tcflush(STDIN_FILENO, TCIFLUSH);
}
}  // namespace flush

}  // namespace vesk::repl::input
