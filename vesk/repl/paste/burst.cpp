/*
 * Decides from the gaps between characters whether they are typed or pasted. A first character is
 * held as pending; a second one within the burst interval makes the burst active, and later ones
 * extend it. The decision call never stores the current character, so the caller must follow
 * Append or Begin with an append. A flush then ends the burst and hands over the buffer as a
 * paste, or the lone pending character as typed.
 */
#include "vesk/repl/paste/burst.h"

#include <limits>

#include "vesk/tui/measure.h"

namespace vesk::repl::paste {

namespace {

constexpr std::uint16_t kMaxCount = std::numeric_limits<std::uint16_t>::max();

// The pending character once the burst is over: typed unless it already reached the composer.
FlushResult take_pending(PasteBurst& b) {
  const char32_t ch = *b.pending;
  b.pending.reset();
  if (b.pending_inserted) {
    b.pending_inserted = false;
    return FlushNothing{};
  }
  return FlushTyped{ch};
}

}  // namespace

namespace burst_state {

void note_char(PasteBurst& b, Instant now, std::chrono::milliseconds interval) {
  if (b.last_char_at && now - *b.last_char_at <= interval) {
    // Stops at the maximum, since wrapping to 0 would make a long run look like a new one.
    if (b.fast_count < kMaxCount) ++b.fast_count;
  } else {
    b.fast_count = 1;
  }
  b.last_char_at = now;
}

void set_window(PasteBurst& b, Instant now, std::chrono::milliseconds duration) {
  b.window_until = now + duration;
}

}  // namespace burst_state

CharDecision decide_on_char(PasteBurst& b, char32_t ch, Instant now) {
  burst_state::note_char(b, now, kBurstInterval);
  if (b.active) {
    burst_state::set_window(b, now, kEnterWindow);
    return CharDecision::Append;
  }
  if (b.pending && now - b.pending_at <= kBurstInterval) {
    b.active = true;
    const char32_t first = *b.pending;
    b.pending.reset();
    // A pending character already in the composer must not enter the buffer too, or it would
    // appear twice.
    if (!b.pending_inserted) tui::append_utf8(b.buffer, first);
    b.pending_inserted = false;
    burst_state::set_window(b, now, kEnterWindow);
    return CharDecision::Begin;
  }
  if (b.fast_count > 2) return CharDecision::Collect;
  // Replaces any older pending character, so the caller has to deal with that one before the next
  // slow character arrives.
  b.pending = ch;
  b.pending_at = now;
  b.pending_inserted = false;
  return CharDecision::Hold;
}

void append_to_buffer(PasteBurst& b, char32_t ch, Instant now) {
  tui::append_utf8(b.buffer, ch);
  burst_state::set_window(b, now, kEnterWindow);
}

FlushResult flush_now(PasteBurst& b) {
  if (b.active || !b.buffer.empty()) {
    b.active = false;
    // An immediate flush also closes the Enter window, whereas flush_if_due leaves it running so
    // that an Enter arriving late in a paste still inserts a line break.
    b.window_until.reset();
    b.fast_count = 0;
    std::string text = std::move(b.buffer);
    b.buffer.clear();
    if (text.empty()) return FlushNothing{};
    return FlushPaste{std::move(text)};
  }
  if (b.pending) {
    b.fast_count = 0;
    return take_pending(b);
  }
  return FlushNothing{};
}

FlushResult flush_if_due(PasteBurst& b, Instant now) {
  // A gap of exactly 8 ms still belongs to the burst, matching the inclusive test in note_char; 9
  // ms is due.
  if (!b.last_char_at || now - *b.last_char_at <= kBurstInterval) return FlushNothing{};
  if (b.active || !b.buffer.empty()) {
    b.active = false;
    std::string text = std::move(b.buffer);
    b.buffer.clear();
    if (text.empty()) return FlushNothing{};
    return FlushPaste{std::move(text)};
  }
  if (b.pending) return take_pending(b);
  return FlushNothing{};
}

bool PasteBurst::enter_inserts_newline(Instant now) const {
  return active || !buffer.empty() || (window_until && *window_until >= now);
}

CharDecision PasteBurst::on_char(char32_t ch, Instant now) {
  return decide_on_char(*this, ch, now);
}
void PasteBurst::append(char32_t ch, Instant now) { append_to_buffer(*this, ch, now); }
FlushResult PasteBurst::flush_now() { return paste::flush_now(*this); }
FlushResult PasteBurst::flush_if_due(Instant now) { return paste::flush_if_due(*this, now); }

std::string normalize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Skips the LF of a CR LF pair, so the pair yields one line break.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace vesk::repl::paste
