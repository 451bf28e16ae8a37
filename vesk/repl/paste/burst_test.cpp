// The burst detector on a hand-driven clock: what is held, what is collected, what a flush
// hands over, and the Enter window; the guard; the line-break normaliser.
#include "vesk/repl/paste/burst.h"

#include <gtest/gtest.h>

#include "vesk/repl/paste/guard.h"

namespace vesk::repl::paste {
namespace {

using std::chrono::milliseconds;
// The detector only compares and subtracts instants, so any fixed start would serve.
const Instant t0 = Instant{} + std::chrono::hours(1);

TEST(PasteBurst, SlowTypingIsHeldAndNeverCollected) {
  PasteBurst b;
  EXPECT_EQ(b.on_char(U'a', t0), CharDecision::Hold);
  b.pending_inserted = true;  // the handler put it into the composer
  // The 50 ms gap is over the 8 ms interval, so b replaces a as the pending character and the
  // inserted flag starts afresh for it.
  EXPECT_EQ(b.on_char(U'b', t0 + milliseconds(50)), CharDecision::Hold);
  EXPECT_FALSE(b.pending_inserted);
  EXPECT_TRUE(b.buffer.empty());
  EXPECT_FALSE(b.active);
  // Holding a character opens no Enter window, so Enter after slow typing does not count as part
  // of a paste.
  EXPECT_FALSE(b.enter_inserts_newline(t0 + milliseconds(50)));
}

TEST(PasteBurst, ThreeFastCharactersBecomeOnePasteAfterTheQuietGap) {
  PasteBurst b;
  EXPECT_EQ(b.on_char(U'x', t0), CharDecision::Hold);
  // Set by hand, as the detector never learns by itself that the composer took the character.
  b.pending_inserted = true;
  EXPECT_EQ(b.on_char(U'y', t0 + milliseconds(2)), CharDecision::Begin);
  b.append(U'y', t0 + milliseconds(2));
  EXPECT_EQ(b.on_char(U'\u00e9', t0 + milliseconds(4)), CharDecision::Append);
  b.append(U'\u00e9', t0 + milliseconds(4));
  EXPECT_EQ(b.buffer, "y\u00e9");  // the held x is already in the composer
  EXPECT_TRUE(b.enter_inserts_newline(t0 + milliseconds(4)));
  // The last character came at 4 ms, so the gap is 8 at 12 ms and 9 at 13 ms; only the second
  // exceeds the interval.
  EXPECT_EQ(b.flush_if_due(t0 + milliseconds(12)), FlushResult{FlushNothing{}});  // 8 ms: not yet
  EXPECT_EQ(b.flush_if_due(t0 + milliseconds(13)), FlushResult{FlushPaste{"y\u00e9"}});
  EXPECT_FALSE(b.active);
  // The Enter window outlives the flush: 120 ms after the last collected character.
  EXPECT_TRUE(b.enter_inserts_newline(t0 + milliseconds(124)));
  // The window runs to 4 + 120 = 124 ms and includes that instant, so 125 is the first millisecond
  // outside it.
  EXPECT_FALSE(b.enter_inserts_newline(t0 + milliseconds(125)));
}

TEST(PasteBurst, BeginCarriesAPendingCharacterNotYetInserted) {
  PasteBurst b;
  b.on_char(U'p', t0);
  EXPECT_EQ(b.on_char(U'q', t0 + milliseconds(8)), CharDecision::Begin);  // 8 ms is inclusive
  // Only p is there: on_char moves the held character into the buffer and leaves q to a separate
  // append.
  EXPECT_EQ(b.buffer, "p");
}

TEST(PasteBurst, FastRunWithoutPendingIsCollected) {
  PasteBurst b;
  b.on_char(U'a', t0);
  b.pending_inserted = true;
  EXPECT_EQ(b.flush_now(), FlushResult{FlushNothing{}});  // already inserted
  EXPECT_FALSE(b.pending_inserted);
  // The flush above emptied pending and zeroed the count, so the state of a fast run is written
  // directly. The next character raises the count from 5 to 6, which is over 2, and with nothing
  // pending it is collected.
  b.last_char_at = t0;
  b.fast_count = 5;
  EXPECT_EQ(b.on_char(U'b', t0 + milliseconds(1)), CharDecision::Collect);
  EXPECT_EQ(b.fast_count, 6);
}

TEST(PasteBurst, FlushNow) {
  PasteBurst idle;
  EXPECT_EQ(idle.flush_now(), FlushResult{FlushNothing{}});

  PasteBurst held;
  held.on_char(U'z', t0);
  EXPECT_EQ(held.flush_now(), FlushResult{FlushTyped{U'z'}});
  EXPECT_FALSE(held.pending);
  EXPECT_EQ(held.fast_count, 0);

  PasteBurst active;
  active.on_char(U'a', t0);
  active.on_char(U'b', t0 + milliseconds(1));
  active.append(U'b', t0 + milliseconds(1));
  // Here a was never marked as inserted, so Begin put it in the buffer and the append added b
  // behind it.
  EXPECT_EQ(active.flush_now(), FlushResult{FlushPaste{"ab"}});
  EXPECT_FALSE(active.window_until);
  EXPECT_EQ(active.fast_count, 0);
  // The same instant would lie inside the 120 ms window had flush_now not reset it.
  EXPECT_FALSE(active.enter_inserts_newline(t0 + milliseconds(1)));
}

TEST(PasteBurst, FastCountStopsAt65535) {
  PasteBurst b;
  b.last_char_at = t0;
  b.fast_count = 65535;
  burst_state::note_char(b, t0 + milliseconds(1), kBurstInterval);
  EXPECT_EQ(b.fast_count, 65535);
  // The previous character was at 1 ms, so this gap is 9 ms and the count restarts at 1 even from
  // its ceiling.
  burst_state::note_char(b, t0 + milliseconds(10), kBurstInterval);
  EXPECT_EQ(b.fast_count, 1);
}

TEST(PasteGuard, SuppressesEnterFor80ms) {
  PasteGuard g;
  EXPECT_FALSE(g.should_suppress_enter(t0));
  g.record_paste(t0);
  EXPECT_TRUE(g.should_suppress_enter(t0 + milliseconds(30)));
  EXPECT_TRUE(g.should_suppress_enter(t0 + milliseconds(79)));
  // The end is exclusive: 79 ms after the paste still suppresses Enter, 80 ms does not.
  EXPECT_FALSE(g.should_suppress_enter(t0 + milliseconds(80)));
}

TEST(Normalize, LineBreaks) {
  struct Case {
    std::string in, out;
  } cases[] = {{"a\r\nb\rc\n", "a\nb\nc\n"}, {"\r\r\n", "\n\n"}, {"", ""}, {"\n\r", "\n\n"}};
  // In "\r\r\n" the first CR stands alone and the second pairs with the LF, giving two breaks.
  // "\n\r" is not a pair, so it gives two as well.
  for (const Case& c : cases) EXPECT_EQ(normalize(c.in), c.out);
}

}  // namespace
}  // namespace vesk::repl::paste
