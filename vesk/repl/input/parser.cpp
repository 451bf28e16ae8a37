// The terminal byte parser.
#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "vesk/repl/input/input.h"

namespace vesk::repl::input {
namespace {

constexpr std::uint8_t kEsc = 0x1B;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Expected length of a character that starts with `b`; 0 for a byte that cannot start one.
std::size_t lead_len(std::uint8_t b) {
  if (b < 0x80) return 1;
  // C0 and C1 are left out because a two-byte form that starts with them could only hold a value
  // below 0x80, which a single byte already encodes.
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

bool continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// A complete sequence of lead_len bytes: rejects overlong forms, surrogates and values past
// U+10FFFF.
bool valid_char(std::string_view c) {
  const auto b0 = static_cast<std::uint8_t>(c[0]);
  const auto b1 = c.size() > 1 ? static_cast<std::uint8_t>(c[1]) : 0;
  // The second byte alone settles these cases: E0 9F BF would be U+07FF, which fits in two bytes,
  // ED A0 80 would be the surrogate U+D800, and F4 90 80 80 would be U+110000. Callers have
  // already checked the length and that the later bytes are continuations.
  if (b0 == 0xE0 && b1 < 0xA0) return false;
  if (b0 == 0xED && b1 > 0x9F) return false;
  if (b0 == 0xF0 && b1 < 0x90) return false;
  if (b0 == 0xF4 && b1 > 0x8F) return false;
  return true;
}

bool final_byte(std::uint8_t b) { return b >= 0x40 && b <= 0x7E; }

// Decimal digits with an optional leading "+", at most 32 bits.
std::optional<std::uint32_t> parse_param(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  // from_chars accepts no "+" itself, so "++13" still fails after the strip above. The end check
  // refuses a partial parse such as "13:1", and a value over 32 bits comes back as an error.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = lead_len(bytes[i]);
    if (n == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // k counts the bytes that really belong to the character, so a cut one costs a single
    // replacement and the byte that broke it is read afresh: E2 82 41 gives U+FFFD and then "A".
    std::size_t k = 1;
    while (k < n && i + k < bytes.size() && continuation(bytes[i + k])) ++k;
    const std::string_view c(reinterpret_cast<const char*>(bytes.data() + i), k);
    if (k == n && valid_char(c)) {
      out += c;
    } else {
      out += kReplacement;
    }
    i += k;
  }
  return out;
}

namespace parser {

void Parser::emit(InputEvent e) {
  // A front end that stopped listening loses the event; the reader goes on.
  (void)tx.send(std::move(e));
}

// Sends the whole collected sequence as one event and empties seq for the next one. The state is
// left alone, so the caller has to move it on.
void Parser::emit_seq(bool csi) {
  emit(events::Bytes{lossy_utf8(seq), false, csi});
  seq.clear();
}

// Gathers a multi-byte character in pending_ across calls and emits it only when complete. A byte
// that does not continue the pending character first turns it into one replacement event and is
// then handled as a fresh start, so it is not lost.
void Parser::typed(std::uint8_t b) {
  auto flush_bad = [&] {
    if (pending_.empty()) return;
    pending_.clear();
    emit(events::Bytes{std::string(kReplacement), false, false});
  };
  if (!pending_.empty()) {
    if (continuation(b)) {
      pending_ += static_cast<char>(b);
      if (pending_.size() == pending_len_) {
        std::string c = std::move(pending_);
        pending_.clear();
        emit(events::Bytes{valid_char(c) ? c : std::string(kReplacement), false, false});
      }
      return;
    }
    flush_bad();
  }
  const std::size_t n = lead_len(b);
  if (n == 1) {
    // CR and LF go out as plain text; the other bytes below 0x20 carry the control flag.
    const bool control = b < 0x20 && b != 0x0D && b != 0x0A;
    emit(events::Bytes{std::string(1, static_cast<char>(b)), control, false});
  } else if (n == 0) {
    emit(events::Bytes{std::string(kReplacement), false, false});
  } else {
    pending_ = std::string(1, static_cast<char>(b));
    pending_len_ = n;
  }
}

// The same decoding as typed(), but the result is appended to paste instead of being emitted, so a
// paste stays one event.
void Parser::paste_byte(std::uint8_t b) {
  if (!pending_.empty()) {
    if (continuation(b)) {
      pending_ += static_cast<char>(b);
      if (pending_.size() == pending_len_) {
        paste += valid_char(pending_) ? pending_ : std::string(kReplacement);
        pending_.clear();
      }
      return;
    }
    pending_.clear();
    paste += kReplacement;
  }
  const std::size_t n = lead_len(b);
  if (n == 1) {
    paste += static_cast<char>(b);
  } else if (n == 0) {
    paste += kReplacement;
  } else {
    pending_ = std::string(1, static_cast<char>(b));
    pending_len_ = n;
  }
}

void Parser::key_report() {
  // Drops the leading ESC and "[" and the final "u": ESC [13;2u has 7 bytes and leaves the 4 of
  // "13;2". The caller guarantees at least 4 bytes, so there is always one parameter byte.
  const std::string_view params(reinterpret_cast<const char*>(seq.data()) + 2, seq.size() - 3);
  const std::size_t semi = params.find(';');
  const auto code = parse_param(params.substr(0, semi));
  if (!code || *code != 13) {
    emit_seq(true);
    return;
  }
  std::uint32_t mods = 1;
  if (semi != std::string_view::npos) {
    std::string_view m = params.substr(semi + 1);
    m = m.substr(0, m.find(';'));
    // A second parameter that is absent, empty or not a plain number counts as 1, so "13;2:1" is
    // treated like "13".
    mods = parse_param(m).value_or(1);
  }
  seq.clear();
  // For code 13 these values give a newline, the others a carriage return: "13;2" emits "\n",
  // while "13;5" emits "\r" with the first flag set and "13;3" with the second.
  if (mods == 2 || mods == 4 || mods == 6 || mods == 8) {
    emit(events::Bytes{"\n", false, false});
    return;
  }
  emit(events::Bytes{"\r", mods == 5 || mods == 7 || mods > 8, mods == 3 || mods == 7});
}

void Parser::byte(std::uint8_t b) {
  using S = ParserState;
  switch (state) {
    case S::Normal:
      if (b == kEsc) {
        if (!pending_.empty()) {  // a character cut off by the ESC
          pending_.clear();
          emit(events::Bytes{std::string(kReplacement), false, false});
        }
        seq = {kEsc};
        state = S::Escape;
        return;
      }
      typed(b);
      return;
    case S::Escape:
      seq.push_back(b);
      if (b == kEsc) {
        // A second ESC settles that the first was a key of its own; the new one may still open a
        // sequence, so the state stays Escape.
        emit(events::Bytes{"\x1b", true, false});
        seq = {kEsc};
        return;
      }
      if (b == '[') {
        state = S::Csi;
      } else if (b == 'O') {
        state = S::Ss3;
      } else if (b == ']') {
        state = S::Osc;
      } else if (b == 'P' || b == '_') {
        state = S::Dcs;
      } else {
        emit_seq(false);
        state = S::Normal;
      }
      return;
    case S::Csi: {
      seq.push_back(b);
      static constexpr std::uint8_t kStart[] = {kEsc, '[', '2', '0', '0', '~'};
      static constexpr std::uint8_t kEnd[] = {kEsc, '[', '2', '0', '1', '~'};
      // Both paste markers are compared before the final-byte test below, because their "~" is a
      // final byte and would otherwise send them out as keys.
      if (std::ranges::equal(seq, kStart)) {
        seq.clear();
        paste.clear();
        pending_.clear();
        state = S::InPaste;
        return;
      }
      if (std::ranges::equal(seq, kEnd)) {
        seq.clear();
        state = S::Normal;
        if (!paste.empty()) emit(events::Paste{std::exchange(paste, {})});
        return;
      }
      // ESC [u has only 3 bytes and no parameter, so it falls through to the general case below.
      if (b == 'u' && seq.size() >= 4) {
        key_report();
        state = S::Normal;
        return;
      }
      if (final_byte(b)) {
        emit_seq(true);
        state = S::Normal;
      }
      return;
    }
    case S::Ss3:
      seq.push_back(b);
      if (final_byte(b)) {
        emit_seq(false);
        state = S::Normal;
      }
      return;
    case S::Osc:
    case S::Dcs: {
      // The string ends with BEL or with ESC and a backslash; its content is dropped without an
      // event. The size test keeps the two opening bytes from counting as part of the terminator.
      const bool after_esc = !seq.empty() && seq.back() == kEsc && seq.size() > 2;
      seq.push_back(b);
      if (b == 0x07 || (b == '\\' && after_esc)) {
        seq.clear();
        state = S::Normal;
      }
      return;
    }
    case S::InPaste:
      if (b == kEsc) {
        // pending_ is kept here; the two states that follow turn a cut character into a
        // replacement before they add or emit anything.
        seq = {kEsc};
        state = S::EscapeInPaste;
        return;
      }
      paste_byte(b);
      return;
    case S::EscapeInPaste:
      seq.push_back(b);
      if (b == '[') {
        state = S::CsiInPaste;
        return;
      }
      if (!pending_.empty()) {  // a character cut off by the ESC
        pending_.clear();
        paste += kReplacement;
      }
      paste += '\x1b';
      seq.clear();
      state = S::InPaste;
      paste_byte(b);
      return;
    case S::CsiInPaste:
      seq.push_back(b);
      if (!final_byte(b)) return;
      {
        static constexpr std::string_view kEndPrefix = "\x1b[201";
        const std::string_view s(reinterpret_cast<const char*>(seq.data()), seq.size());
        if (s.starts_with(kEndPrefix) && b == '~') {
          seq.clear();
          if (!pending_.empty()) {
            pending_.clear();
            paste += kReplacement;
          }
          // State and paste are reset before the event goes out, and an empty paste sends none.
          state = S::Normal;
          std::string text = std::exchange(paste, {});
          if (!text.empty()) emit(events::Paste{std::move(text)});
          return;
        }
        if (!pending_.empty()) {
          pending_.clear();
          paste += kReplacement;
        }
        // Some other sequence inside the paste, such as a colour code, is part of the pasted text
        // and is kept, ESC included.
        paste += lossy_utf8(seq);
        seq.clear();
        state = S::InPaste;
      }
      return;
  }
}

// State, seq, paste and pending_ outlive the call, so a sequence, character or paste may be split
// anywhere between two feeds.
void Parser::feed(std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) byte(b);
}

}  // namespace parser
}  // namespace vesk::repl::input
