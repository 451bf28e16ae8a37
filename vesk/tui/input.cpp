// Decoding of terminal input.
#include "vesk/tui/input.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "vesk/tui/control.h"
#include "vesk/tui/measure.h"

namespace vesk::tui {

namespace {

// Turns raw terminal bytes into events. InputDecoder appends each chunk to a buffer and decodes
// from its front, sending CSI and SS3 sequences to the helpers below and leaving an unfinished
// tail for the next chunk. InputReader runs a thread that polls the input, a wake pipe and the
// resize notifier, feeds the decoder and sends its events into the channel. When a held tail has
// waited past its deadline, the thread calls flush(), which is how a lone ESC becomes a key. The
// decoder is local to that thread, so it needs no lock.
constexpr std::string_view kPasteEnd = "\x1b[201~";
using K = KeyCode::Kind;

KeyEvent key(KeyCode c, KeyModifiers m = KeyModifiers::None,
             KeyEventKind kind = KeyEventKind::Press) {
  return KeyEvent{c, m, kind};
}

// A byte below 0x20 or DEL as the key a user pressed for it.
KeyEvent control_key(unsigned char b) {
  switch (b) {
    case 0x0d:
    case 0x0a:
      return key(KeyCode::of(K::Enter));
    case 0x09:
      return key(KeyCode::of(K::Tab));
    case 0x7f:
    case 0x08:
      return key(KeyCode::of(K::Backspace));
    case 0x1b:
      return key(KeyCode::of(K::Esc));
    case 0x00:
      return key(KeyCode::character(' '), KeyModifiers::Control);
    default:
      break;
  }
  // 0x03 becomes 'a' + 2, Ctrl+C. The cases above win, so Ctrl+I, Ctrl+M and Ctrl+H arrive as Tab,
  // Enter and Backspace.
  if (b >= 0x01 && b <= 0x1a) return key(KeyCode::character(U'a' + (b - 1)), KeyModifiers::Control);
  // What remains is 0x1c to 0x1f, reported as Ctrl+4 to Ctrl+7.
  return key(KeyCode::character(U'4' + (b - 0x1c)), KeyModifiers::Control);
}

// An ASCII capital carries Shift, so a typed 'A' equals the one csi() builds from a "CSI u"
// report. Other capitals, such as 'É', get no modifier.
KeyEvent char_key(char32_t c) {
  KeyModifiers m = (c >= 'A' && c <= 'Z') ? KeyModifiers::Shift : KeyModifiers::None;
  return key(KeyCode::character(c), m);
}

// How many bytes the UTF-8 sequence starting with `b` has (1 for a stray byte).
std::size_t utf8_len(unsigned char b) {
  // 0x80 to 0xc1 cannot start a valid sequence, nor can 0xf5 and above. Length 1 lets decode()
  // pass over such a byte at once instead of waiting for more.
  if (b < 0xc2) return 1;
  if (b < 0xe0) return 2;
  if (b < 0xf0) return 3;
  if (b < 0xf5) return 4;
  return 1;
}

// Parameters "a:b;c" as numbers; an empty field is 0 (and `present` false).
struct Param {
  // parse_params puts at least one entry here: the value itself, then whatever follows its colons.
  std::vector<unsigned> sub;
};
// "1;5:3" gives {1} and {5, 3}. An empty string gives no parameters at all, which csi() uses to
// recognize focus reports.
std::vector<Param> parse_params(std::string_view s) {
  std::vector<Param> out;
  if (s.empty()) return out;
  std::size_t start = 0;
  while (true) {
    std::size_t semi = s.find(';', start);
    std::string_view field = s.substr(start, semi == s.npos ? s.npos : semi - start);
    Param p;
    std::size_t fs = 0;
    while (true) {
      std::size_t colon = field.find(':', fs);
      std::string_view num = field.substr(fs, colon == field.npos ? field.npos : colon - fs);
      unsigned v = 0;
      // from_chars leaves `v` at 0 when the field is empty, does not start with a digit or
      // overflows.
      std::from_chars(num.data(), num.data() + num.size(), v);
      p.sub.push_back(v);
      if (colon == field.npos) break;
      fs = colon + 1;
    }
    out.push_back(std::move(p));
    if (semi == s.npos) break;
    start = semi + 1;
  }
  return out;
}

// `fallback` stands in for a missing parameter only; one that is present but empty yields 0.
unsigned param(const std::vector<Param>& ps, std::size_t i, std::size_t sub = 0,
               unsigned fallback = 0) {
  if (i >= ps.size() || sub >= ps[i].sub.size()) return fallback;
  return ps[i].sub[sub];
}

// The modifier parameter is one more than a bit set: 1 Shift, 2 Alt, 4 Control, 8 Super,
// 16 Hyper, 32 Meta.
KeyModifiers modifiers_of(unsigned v) {
  // 0 means the parameter was absent or empty; subtracting 1 would wrap around and set every
  // modifier.
  if (v == 0) return KeyModifiers::None;
  // 6 gives bits 5, that is Shift and Control. Bits above 32 are ignored.
  unsigned bits = v - 1;
  KeyModifiers m = KeyModifiers::None;
  if (bits & 1) m = m | KeyModifiers::Shift;
  if (bits & 2) m = m | KeyModifiers::Alt;
  if (bits & 4) m = m | KeyModifiers::Control;
  if (bits & 8) m = m | KeyModifiers::Super;
  if (bits & 16) m = m | KeyModifiers::Hyper;
  if (bits & 32) m = m | KeyModifiers::Meta;
  return m;
}

// Anything but 2 or 3 is a press, including the 0 of a report that names no kind.
KeyEventKind kind_of(unsigned v) {
  if (v == 2) return KeyEventKind::Repeat;
  if (v == 3) return KeyEventKind::Release;
  return KeyEventKind::Press;
}

std::optional<KeyCode> tilde_key(unsigned n) {
  switch (n) {
    case 1:
    case 7:
      return KeyCode::of(K::Home);
    case 2:
      return KeyCode::of(K::Insert);
    case 3:
      return KeyCode::of(K::Delete);
    case 4:
    case 8:
      return KeyCode::of(K::End);
    case 5:
      return KeyCode::of(K::PageUp);
    case 6:
      return KeyCode::of(K::PageDown);
    default:
      break;
  }
  // The numbers skip 16, 22, 27 and 30, so each run has its own offset: 15 is F5, 17 is F6, 21 is
  // F10, 23 is F11, 28 is F15 and 34 is F20.
  if (n >= 11 && n <= 15) return KeyCode::function(std::uint8_t(n - 10));
  if (n >= 17 && n <= 21) return KeyCode::function(std::uint8_t(n - 11));
  if (n >= 23 && n <= 26) return KeyCode::function(std::uint8_t(n - 12));
  if (n == 28 || n == 29) return KeyCode::function(std::uint8_t(n - 13));
  if (n >= 31 && n <= 34) return KeyCode::function(std::uint8_t(n - 14));
  return std::nullopt;
}

// The key of a "CSI code u" report.
std::optional<KeyCode> csi_u_key(unsigned code) {
  switch (code) {
    case 9:
      return KeyCode::of(K::Tab);
    case 13:
      return KeyCode::of(K::Enter);
    case 27:
      return KeyCode::of(K::Esc);
    case 8:
    case 127:
      return KeyCode::of(K::Backspace);
    case 57358:
      return KeyCode::of(K::CapsLock);
    case 57359:
      return KeyCode::of(K::ScrollLock);
    case 57360:
      return KeyCode::of(K::NumLock);
    case 57361:
      return KeyCode::of(K::PrintScreen);
    case 57362:
      return KeyCode::of(K::Pause);
    case 57363:
      return KeyCode::of(K::Menu);
    default:
      break;
  }
  // 57376 is F13 and 57398 is F35.
  if (code >= 57376 && code <= 57398) return KeyCode::function(std::uint8_t(13 + code - 57376));
  // Keypad digits become plain characters, 57399 being '0', and cannot be told from the main row.
  if (code >= 57399 && code <= 57408) return KeyCode::character(U'0' + (code - 57399));
  if (code == 57427) return KeyCode::of(K::KeypadBegin);
  if (code >= 57428 && code <= 57440) return KeyCode{K::Media, 0, std::uint8_t(code - 57428)};
  if (code >= 57441 && code <= 57452) return KeyCode{K::Modifier, 0, std::uint8_t(code - 57441)};
  // Rejects what is no Unicode scalar value and the remaining control codes, among them the 0 of
  // an empty parameter. Tab, Enter, Esc and Backspace also lie below 0x20, so their cases have to
  // come first.
  if (code >= 0x110000 || (code >= 0xd800 && code <= 0xdfff) || code < 0x20) return std::nullopt;
  return KeyCode::character(char32_t(code));
}

std::optional<Event> sgr_mouse(std::string_view params, char final) {
  std::vector<Param> ps = parse_params(params);
  if (ps.size() < 3) return std::nullopt;
  unsigned b = param(ps, 0);
  MouseEvent m;
  // Reports count from 1, events from 0; a reported 0 stays 0 instead of wrapping to 65535.
  m.column = std::uint16_t(param(ps, 1) > 0 ? param(ps, 1) - 1 : 0);
  m.row = std::uint16_t(param(ps, 2) > 0 ? param(ps, 2) - 1 : 0);
  if (b & 4) m.modifiers = m.modifiers | KeyModifiers::Shift;
  if (b & 8) m.modifiers = m.modifiers | KeyModifiers::Alt;
  if (b & 16) m.modifiers = m.modifiers | KeyModifiers::Control;
  unsigned low = b & 3;
  MouseButton btn = low == 0   ? MouseButton::Left
                    : low == 1 ? MouseButton::Middle
                               : MouseButton::Right;
  using MK = MouseEvent::Kind;
  // The wheel bit is tested before the motion bit, and the low two bits then pick the direction:
  // 69 is 64 + 4 + 1, Shift with ScrollDown.
  if (b & 64) {
    static constexpr MK wheel[] = {MK::ScrollUp, MK::ScrollDown, MK::ScrollLeft, MK::ScrollRight};
    m.kind = wheel[low];
  } else if (b & 32) {
    // Low bits of 3 mean no button is held: 35 is a plain move, 32 a drag with the left button.
    m.kind = low == 3 ? MK::Moved : MK::Drag;
    m.button = btn;
  } else {
    // In SGR reports the final byte tells press from release: 'M' is down, 'm' is up.
    m.kind = final == 'M' ? MK::Down : MK::Up;
    m.button = low == 3 ? MouseButton::Left : btn;
  }
  return m;
}

// One complete CSI sequence: `params` between "ESC [" and the final byte.
std::optional<Event> csi(std::string_view params, char final) {
  if (!params.empty() && params[0] == '<') {
    if (final == 'M' || final == 'm') return sgr_mouse(params.substr(1), final);
    return std::nullopt;
  }
  // Replies to queries ("CSI ? flags u" and the like) are not input.
  if (!params.empty() && (params[0] == '?' || params[0] == '>' || params[0] == '=')) {
    return std::nullopt;
  }
  std::vector<Param> ps = parse_params(params);
  // Modifiers and kind share the second parameter: "1;5:3" with final 'A' is Ctrl+Up released.
  KeyModifiers mods = modifiers_of(param(ps, 1));
  KeyEventKind kind = kind_of(param(ps, 1, 1));
  switch (final) {
    case 'A':
      return key(KeyCode::of(K::Up), mods, kind);
    case 'B':
      return key(KeyCode::of(K::Down), mods, kind);
    case 'C':
      return key(KeyCode::of(K::Right), mods, kind);
    case 'D':
      return key(KeyCode::of(K::Left), mods, kind);
    case 'H':
      return key(KeyCode::of(K::Home), mods, kind);
    case 'F':
      return key(KeyCode::of(K::End), mods, kind);
    case 'E':
      return key(KeyCode::of(K::KeypadBegin), mods, kind);
    case 'P':
      return key(KeyCode::function(1), mods, kind);
    case 'Q':
      return key(KeyCode::function(2), mods, kind);
    case 'R':
      return key(KeyCode::function(3), mods, kind);
    case 'S':
      return key(KeyCode::function(4), mods, kind);
    case 'Z':
      // A bare "CSI Z" has no modifier parameter, so Shift is added here.
      return key(KeyCode::of(K::BackTab), mods | KeyModifiers::Shift, kind);
    case 'I':
      if (ps.empty()) return FocusEvent{true};
      return std::nullopt;
    case 'O':
      if (ps.empty()) return FocusEvent{false};
      return std::nullopt;
    case '~': {
      std::optional<KeyCode> c = tilde_key(param(ps, 0));
      if (!c) return std::nullopt;
      return key(*c, mods, kind);
    }
    case 'u': {
      std::optional<KeyCode> c = csi_u_key(param(ps, 0));
      if (!c) return std::nullopt;
      // A "CSI u" report names the unshifted key, so Shift is applied here: "97;2" becomes 'A'
      // with Shift, and Shift+Tab becomes BackTab as it does for "CSI Z".
      if (c->kind == K::Tab && has(mods, KeyModifiers::Shift)) c = KeyCode::of(K::BackTab);
      if (c->kind == K::Char && has(mods, KeyModifiers::Shift) && c->ch >= 'a' && c->ch <= 'z')
        c->ch = c->ch - 'a' + 'A';
      return key(*c, mods, kind);
    }
    default:
      return std::nullopt;
  }
}

// SS3 keys have no parameters, so they are plain presses without modifiers.
std::optional<KeyEvent> ss3(char final) {
  switch (final) {
    case 'A':
      return key(KeyCode::of(K::Up));
    case 'B':
      return key(KeyCode::of(K::Down));
    case 'C':
      return key(KeyCode::of(K::Right));
    case 'D':
      return key(KeyCode::of(K::Left));
    case 'H':
      return key(KeyCode::of(K::Home));
    case 'F':
      return key(KeyCode::of(K::End));
    case 'P':
      return key(KeyCode::function(1));
    case 'Q':
      return key(KeyCode::function(2));
    case 'R':
      return key(KeyCode::function(3));
    case 'S':
      return key(KeyCode::function(4));
    case 'M':
      return key(KeyCode::of(K::Enter));
    default:
      return std::nullopt;
  }
}

// "a\r\nb\rc" becomes "a\nb\nc". decode() calls it once on the whole paste, so a "\r\n" split
// between two reads still yields one line break.
std::string normalize_newlines(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::vector<Event> InputDecoder::feed(std::string_view bytes) {
  buf_.append(bytes);
  std::vector<Event> out;
  decode(out);
  return out;
}

// `i` is the first byte not yet consumed. Each branch either moves it past what it decoded or
// returns through hold(), which drops the bytes before `i` and keeps the rest. A held sequence is
// scanned again from its ESC on the next feed, so nothing may be emitted for it before it is
// complete.
void InputDecoder::decode(std::vector<Event>& out) {
  std::size_t i = 0;
  auto hold = [&] { buf_.erase(0, i); };
  while (i < buf_.size()) {
    if (in_paste_) {
      std::size_t end = buf_.find(kPasteEnd, i);
      if (end == std::string::npos) {
        // Keep a tail that may be the start of the end marker.
        std::size_t keep = 0;
        // If the buffer ends in "\x1b[20", those 4 bytes stay back and the text before them goes
        // to paste_. At most 5 are kept, since the full 6-byte marker would have been found.
        for (std::size_t k = std::min(kPasteEnd.size() - 1, buf_.size() - i); k > 0; --k) {
          if (std::string_view(buf_).substr(buf_.size() - k) == kPasteEnd.substr(0, k)) {
            keep = k;
            break;
          }
        }
        paste_.append(buf_, i, buf_.size() - i - keep);
        i = buf_.size() - keep;
        return hold();
      }
      paste_.append(buf_, i, end - i);
      out.push_back(PasteEvent{normalize_newlines(paste_)});
      paste_.clear();
      in_paste_ = false;
      i = end + kPasteEnd.size();
      continue;
    }
    unsigned char b = static_cast<unsigned char>(buf_[i]);
    if (b == 0x1b) {
      // ESC may be the key itself or the start of a sequence; more bytes or flush() decide.
      if (i + 1 >= buf_.size()) return hold();
      char next = buf_[i + 1];
      if (next == '[') {
        // X10 mouse report: three raw bytes follow; not asked for, so skipped whole.
        if (i + 2 < buf_.size() && buf_[i + 2] == 'M') {
          // ESC, '[', 'M' and three data bytes make 6. The data may be any byte, so it must not
          // reach the key decoding below.
          if (i + 6 > buf_.size()) return hold();
          i += 6;
          continue;
        }
        // 0x20 to 0x3f covers the parameter and intermediate bytes of a CSI sequence; the first
        // byte outside that range should be the final one.
        std::size_t j = i + 2;
        while (j < buf_.size() && static_cast<unsigned char>(buf_[j]) >= 0x20 &&
               static_cast<unsigned char>(buf_[j]) <= 0x3f)
          ++j;
        if (j >= buf_.size()) return hold();
        unsigned char f = static_cast<unsigned char>(buf_[j]);
        if (f < 0x40 || f > 0x7e) {
          // Not a sequence after all: Alt+[ and the rest as it comes.
          out.push_back(key(KeyCode::character('['), KeyModifiers::Alt));
          i += 2;
          continue;
        }
        // This view points into buf_, which must not change until csi() has returned.
        std::string_view params(buf_.data() + i + 2, j - i - 2);
        i = j + 1;
        // From here on bytes are paste text until the end marker, so escape sequences inside a
        // paste do not turn into keys.
        if (f == '~' && params == "200") {
          in_paste_ = true;
          continue;
        }
        if (std::optional<Event> e = csi(params, char(f))) out.push_back(std::move(*e));
        continue;
      }
      if (next == 'O') {
        if (i + 2 >= buf_.size()) return hold();
        if (std::optional<KeyEvent> k = ss3(buf_[i + 2])) {
          out.push_back(*k);
          i += 3;
        } else {
          // An unknown third byte is not consumed; it is decoded next as input of its own. Shift
          // matches what char_key gives for a capital.
          out.push_back(key(KeyCode::character('O'), KeyModifiers::Alt | KeyModifiers::Shift));
          i += 2;
        }
        continue;
      }
      if (next == 0x1b) {
        out.push_back(key(KeyCode::of(K::Esc)));
        // Only the first ESC is consumed, as the second may open a sequence: ESC ESC [ A is Esc,
        // then Up.
        i += 1;
        continue;
      }
      // Alt as an ESC prefix.
      unsigned char c = static_cast<unsigned char>(next);
      if (c < 0x20 || c == 0x7f) {
        KeyEvent k = control_key(c);
        k.modifiers = k.modifiers | KeyModifiers::Alt;
        out.push_back(k);
        i += 2;
        continue;
      }
      std::size_t n = utf8_len(c);
      if (i + 1 + n > buf_.size()) return hold();
      std::size_t at = i + 1;
      // The view stops at the end of this character but starts at the buffer's beginning, because
      // `at` is an index into buf_. next_char moves it on.
      char32_t cp = next_char(std::string_view(buf_).substr(0, i + 1 + n), at);
      KeyEvent k = char_key(cp);
      k.modifiers = k.modifiers | KeyModifiers::Alt;
      out.push_back(k);
      i = at;
      continue;
    }
    if (b < 0x20 || b == 0x7f) {
      out.push_back(control_key(b));
      ++i;
      continue;
    }
    std::size_t n = utf8_len(b);
    // A character cut off by the end of a read waits here: the first byte of "λ" is held until the
    // second arrives.
    if (i + n > buf_.size()) return hold();
    std::size_t at = i;
    char32_t cp = next_char(std::string_view(buf_).substr(0, i + n), at);
    out.push_back(char_key(cp));
    i = at;
  }
  buf_.clear();
}

std::vector<Event> InputDecoder::flush() {
  std::vector<Event> out;
  // Inside a paste pending() is false, so a slow paste is not broken up by the timeout.
  if (!pending()) return out;
  // buf_ is emptied first, because feed() below appends to it and would otherwise decode the held
  // bytes twice.
  std::string held = std::exchange(buf_, {});
  if (static_cast<unsigned char>(held[0]) == 0x1b) {
    if (held.size() == 1 || static_cast<unsigned char>(held[1]) >= 0x80) {
      // A lone ESC, or one before an unfinished character (which is dropped).
      out.push_back(key(KeyCode::of(K::Esc)));
      return out;
    }
    // The second byte can only be '[' or 'O' here, as decode() settles other ASCII bytes after ESC
    // at once. A held "\x1b[1;5" comes out as Alt+[, '1', ';' and '5'.
    KeyEvent k = char_key(static_cast<unsigned char>(held[1]));
    k.modifiers = k.modifiers | KeyModifiers::Alt;
    out.push_back(k);
    std::vector<Event> rest = feed(std::string_view(held).substr(2));
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  }
  // An unfinished UTF-8 character: dropped, like any ill-formed input.
  return out;
}

InputReader::InputReader(int input_fd, int size_fd, rt::Sender<Event> tx,
                         std::chrono::milliseconds esc_timeout) {
  // Made before the thread starts, because run() polls wake_[0]. The write end does not block, so
  // neither does the write in stop().
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread(&InputReader::run, this, input_fd, size_fd, std::move(tx), esc_timeout);
}

InputReader::~InputReader() {
  // The thread polls wake_[0], so it has to be joined before the pipe is closed.
  stop();
  if (wake_[0] >= 0) close(wake_[0]);
  if (wake_[1] >= 0) close(wake_[1]);
}

void InputReader::stop() {
  // A second call does nothing, so stop() may be called before the destructor calls it again. It
  // must not run on the reader thread, which would be joining itself.
  if (!thread_.joinable()) return;
  char b = 1;
  if (wake_[1] >= 0) (void)!::write(wake_[1], &b, 1);
  thread_.join();
}

void InputReader::run(int input_fd, int size_fd, rt::Sender<Event> tx,
                      std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  InputDecoder dec;
  const int winch = control::resize_notifier();
  // When held-back bytes stop waiting for the rest of their sequence.
  bool waiting = false;
  Clock::time_point deadline{};
  // False once the channel takes no more events, which ends the thread.
  auto send_all = [&](std::vector<Event> evs) {
    for (Event& e : evs)
      if (!tx.send(std::move(e))) return false;
    return true;
  };
  while (true) {
    pollfd fds[3] = {{input_fd, POLLIN, 0}, {wake_[0], POLLIN, 0}, {winch, POLLIN, 0}};
    int wait_ms = -1;
    if (waiting) {
      // Rounded up, so that with 0.4 ms left poll sleeps 1 ms instead of spinning on 0. A deadline
      // already past gives 0; with nothing held, -1 waits without limit.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait_ms = int(std::max<long>(0, left));
    }
    int r = poll(fds, winch >= 0 ? 3 : 2, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      tx.send(ReadErrorEvent{errno});
      return;
    }
    // Checked before the input, so stop() wins over unread bytes; held bytes are dropped.
    if (fds[1].revents != 0) return;
    if (winch >= 0 && (fds[2].revents & POLLIN)) {
      char drain[64];
      // Several signals may have queued up; emptying the notifier folds them into one event. The
      // size is read afterwards, so a later resize wakes poll again.
      while (::read(winch, drain, sizeof drain) > 0) {
      }
      if (std::optional<Size> s = control::size(size_fd)) {
        if (!tx.send(ResizeEvent{s->cols, s->rows})) return;
      }
    }
    // Hangup and error also go through read(), which delivers any bytes still queued before it
    // reports the end.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t n = ::read(input_fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        // Held bytes are turned into events first, since the error must be the last event.
        if (!send_all(dec.flush())) return;
        tx.send(ReadErrorEvent{n == 0 ? 0 : errno});
        return;
      }
      if (!send_all(dec.feed(std::string_view(buf, std::size_t(n))))) return;
      waiting = dec.pending();
      // Each read that leaves bytes held restarts the full wait.
      if (waiting) deadline = Clock::now() + timeout;
      continue;
    }
    // poll may also have returned early for a resize, so the clock decides whether the wait is
    // over.
    if (waiting && Clock::now() >= deadline) {
      if (!send_all(dec.flush())) return;
      // flush() feeds the remainder back through the decoder, which can hold part of it again.
      waiting = dec.pending();
      if (waiting) deadline = Clock::now() + timeout;
    }
  }
}

}  // namespace vesk::tui
