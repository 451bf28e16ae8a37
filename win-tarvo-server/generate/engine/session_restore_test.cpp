// Session restore and shared-prefix reuse over the tiny test architecture: a second turn
// restores the first turn's published prefix, prefills only the tail and continues exactly as
// a cold run; misses name their reason; the store keeps to its byte budget and to the model
// that saved each snapshot.
#include "win-tarvo-server/generate/engine/session_restore.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "win-tarvo-server/generate/engine/generate.h"
#include "win-tarvo-server/generate/engine/testdata/tiny_arch.h"
#include "win-tarvo-server/generate/state/session_store.h"
#include "win-tarvo-server/model/model_config.h"

namespace quon {
namespace {

// Runs whole turns through generate() and judges a restore by captured stderr lines,
// GenerateStats, the process-wide SessionStore and the count of tokens forwarded. run_turn gathers
// these for one request, and the fixture resets the store, model directory and sharing switch
// before each test. top_k is 1, so the texts of a cold and a restored run can be compared for
// equality. Prompt long_b extends long_a, so a snapshot published by an `a` turn covers the start
// of a `b` turn. The budget and prefix tests skip the engine and fill the store with size-only
// blobs.
GenerateRequest request(const std::string& prompt, int max_tokens, const std::string& session) {
  GenerateRequest r;
  r.prompt = prompt;
  r.max_tokens = max_tokens;
  r.top_k = 1;
  r.session_id = session;
  return r;
}

struct Turn {
  std::string text;
  std::string log;
  GenerateStats stats;
  int64_t forwarded = 0;
};

// The forwarded counter runs on for the whole process, so a turn's own share is the difference
// around the call.
Turn run_turn(const GenerateRequest& r) {
  Turn t;
  const int64_t before = tiny::tokens_forwarded();
  testing::internal::CaptureStderr();
  generate(
      r, tiny::fixture().weights, tiny::config(), tiny::tokenizer(),
      [&](const std::string& piece) {
        t.text += piece;
        return true;
      },
      &t.stats);
  t.log = testing::internal::GetCapturedStderr();
  t.forwarded = tiny::tokens_forwarded() - before;
  return t;
}

bool has(const std::string& log, const std::string& line) {
  return log.find(line) != std::string::npos;
}

class SessionRestore : public ::testing::Test {
 protected:
  // The store and the environment outlive a test, so leftovers from the one before are removed
  // here; tests that set the sharing switch rely on this and do not unset it.
  void SetUp() override {
    tiny::register_arch();
    set_loaded_model_dir("/models/tiny");
    SessionStore::instance().clear();
    unsetenv("QETA_PREFIX_SHARE");
  }
  const tiny::Case& a = tiny::fixture().get("long_a");  // 300 tokens
  const tiny::Case& b = tiny::fixture().get("long_b");  // long_a and 60 more
};

TEST_F(SessionRestore, ASecondTurnRestoresThePrefixAndContinuesLikeAColdRun) {
  // An empty session id neither restores nor publishes, which makes this run the reference for
  // text and token count.
  const Turn cold = run_turn(request(b.prompt, b.max_tokens, ""));
  EXPECT_EQ(cold.text, tiny::detok(b.tokens));
  EXPECT_TRUE(
      has(cold.log, "[mlx-tarvo] session-restore: miss (no-session-id) prompt=360 stored=0\n"));

  const Turn first = run_turn(request(a.prompt, a.max_tokens, "s1"));
  EXPECT_EQ(first.text, tiny::detok(a.tokens));
  int32_t position = 0;
  std::vector<int32_t> stored;
  ASSERT_TRUE(SessionStore::instance().get("s1", position, stored));
  EXPECT_EQ(position, 256);
  EXPECT_EQ(stored, tiny::ids_of(a.prompt.substr(0, 256)));

  const Turn second = run_turn(request(b.prompt, b.max_tokens, "s1"));
  EXPECT_TRUE(has(second.log, "[mlx-tarvo] session-restore: hit skipped=256 prompt=360\n"))
      << second.log;
  EXPECT_TRUE(has(second.log, "[mlx-tarvo] prefill: 104 tok in "));
  EXPECT_EQ(second.text, cold.text);
  // Both turns generate the same tokens, so the only difference is the restored prefix: 360 tokens
  // in the cold prefill against 104 here.
  EXPECT_EQ(second.forwarded, cold.forwarded - 256);
  EXPECT_EQ(second.stats.restored_tokens, 256);
  EXPECT_EQ(second.stats.telemetry.tier, "session");
  EXPECT_EQ(second.stats.telemetry.prefill_tokens_skipped, 256);
  EXPECT_EQ(second.stats.telemetry.hit_chunks, 1);
  EXPECT_EQ(second.stats.telemetry.miss_chunks, 1);
  // Restored at 256, so the second turn publishes nothing new below its boundary of 256.
  ASSERT_TRUE(SessionStore::instance().get("s1", position, stored));
  EXPECT_EQ(position, 256);
}

TEST_F(SessionRestore, MissesNameTheirReason) {
  setenv("QETA_PREFIX_SHARE", "off", 1);  // on a host-only machine sharing is on by default
  run_turn(request(a.prompt, a.max_tokens, "s1"));
  // The stored 256 tokens are the whole prompt: nothing new to prefill after them.
  Turn same = run_turn(request(a.prompt.substr(0, 256), 3, "s1"));
  // Restoring would leave no token to forward, and the snapshot holds state but no logits to
  // sample from, so an exact match counts as a miss.
  EXPECT_TRUE(has(same.log,
                  "[mlx-tarvo] session-restore: miss (stored-not-shorter) prompt=256 "
                  "stored=256\n"))
      << same.log;
  // Same session, other history: a cold start with the cold run's tokens.
  run_turn(request(a.prompt, a.max_tokens, "s2"));
  std::string other = b.prompt;
  // The replacement differs from the old character whatever that was, and the length stays 360, so
  // the stored prefix is still shorter and only the comparison at index 5 can reject it.
  other[5] = other[5] == 'a' ? 'b' : 'a';
  Turn mismatch = run_turn(request(other, 4, "s2"));
  EXPECT_TRUE(has(mismatch.log, "miss (prefix-mismatch) prompt=360 stored=256\n")) << mismatch.log;
  EXPECT_EQ(mismatch.text, run_turn(request(other, 4, "")).text);
  EXPECT_EQ(mismatch.stats.telemetry.tier, "none");
}

TEST_F(SessionRestore, ASessionWithoutSnapshotBorrowsTheLongestSharedPrefix) {
  setenv("QETA_PREFIX_SHARE", "1", 1);
  run_turn(request(a.prompt, a.max_tokens, "owner"));
  // This session has no snapshot of its own, so a hit can only come from the entry stored under
  // "owner".
  const Turn borrowed = run_turn(request(b.prompt, b.max_tokens, "borrower"));
  EXPECT_TRUE(has(borrowed.log,
                  "[mlx-tarvo] session-restore: shared prefix from another session (256 tok)\n"));
  EXPECT_TRUE(has(borrowed.log, "hit skipped=256 prompt=360\n"));
  EXPECT_EQ(borrowed.text, tiny::detok(b.tokens));
  EXPECT_EQ(borrowed.forwarded, run_turn(request(b.prompt, b.max_tokens, "")).forwarded - 256);
}

TEST_F(SessionRestore, PrefixShareSwitchComparesExactly) {
  for (const char* value : {"off", "OFF"}) {
    // Without this the second round could also match snapshots left by the first.
    SessionStore::instance().clear();
    setenv("QETA_PREFIX_SHARE", value, 1);
    run_turn(request(a.prompt, a.max_tokens, "owner"));
    const Turn t = run_turn(request(b.prompt, 2, std::string("other-") + value));
    const bool shared = has(t.log, "hit skipped=256");
    // Lower-case "off" disables sharing; "OFF" does not match it, so the borrow still happens.
    EXPECT_EQ(shared, std::string(value) == "OFF") << value << t.log;
    if (!shared) {
      EXPECT_TRUE(has(t.log, "miss (no-snap) prompt=360 stored=0\n"));
    }
  }
}

TEST_F(SessionRestore, ARequestWithoutSessionNeverBorrowsOrPublishes) {
  setenv("QETA_PREFIX_SHARE", "1", 1);
  run_turn(request(a.prompt, a.max_tokens, "owner"));
  const Turn t = run_turn(request(b.prompt, 2, ""));
  EXPECT_TRUE(has(t.log, "miss (no-session-id)"));
  EXPECT_EQ(t.stats.restored_tokens, 0);
  EXPECT_EQ(SessionStore::instance().size(), 1u);
}

TEST_F(SessionRestore, PublishBoundaries) {
  // A prompt of 256 tokens or more is published up to the last multiple of 256 that fits, so 600
  // gives 512 and 257 gives 256; a shorter one, like 10, is published whole.
  struct Row {
    size_t prompt_len;
    int32_t published;
  } rows[] = {{600, 512}, {256, 256}, {257, 256}, {10, 10}};
  for (const Row& row : rows) {
    SessionStore::instance().clear();
    std::string prompt;
    for (size_t i = 0; i < row.prompt_len; ++i) prompt += tiny::fixture().alphabet[(i * 7) % 32];
    run_turn(request(prompt, 1, "p"));
    int32_t position = 0;
    std::vector<int32_t> stored;
    ASSERT_TRUE(SessionStore::instance().get("p", position, stored)) << row.prompt_len;
    EXPECT_EQ(position, row.published) << row.prompt_len;
    EXPECT_EQ(stored.size(), static_cast<size_t>(row.published));
  }
}

TEST_F(SessionRestore, ASnapshotOfOneModelIsNotRestoredIntoAnother) {
  run_turn(request(a.prompt, a.max_tokens, "s1"));
  set_loaded_model_dir("/models/other");
  const Turn t = run_turn(request(b.prompt, b.max_tokens, "s1"));
  // The tokens of long_b would match the stored prefix, so the changed model directory alone turns
  // this into a miss, and it reads as if the session had no snapshot.
  EXPECT_TRUE(has(t.log, "miss (no-snap)")) << t.log;
  EXPECT_EQ(t.text, tiny::detok(b.tokens));
}

// A snapshot with no state, only the size that the store charges against its budget.
struct Blob : ArchCacheSnapshot {
  explicit Blob(uint64_t n) { bytes = n; }
};

TEST(SessionStoreBudget, LeastRecentlyUsedEntriesGoFirst) {
  SessionStore& store = SessionStore::instance();
  store.clear();
  store.set_byte_budget(300);
  store.put("a", std::make_shared<Blob>(100), 1, {1});
  store.put("b", std::make_shared<Blob>(100), 1, {2});
  int32_t pos = 0;
  std::vector<int32_t> toks;
  ASSERT_TRUE(store.get("a", pos, toks));  // "a" is now fresher than "b"
  // 100 + 100 + 150 is 350, over the budget of 300; dropping "b", now the least recently used,
  // brings it to 250.
  store.put("c", std::make_shared<Blob>(150), 1, {3});
  EXPECT_FALSE(store.get("b", pos, toks));
  EXPECT_TRUE(store.get("a", pos, toks));
  EXPECT_TRUE(store.get("c", pos, toks));
  EXPECT_EQ(store.bytes_held(), 250u);
  // Replacing an entry releases its old bytes; one larger than the budget is not kept.
  store.put("a", std::make_shared<Blob>(50), 1, {1});
  EXPECT_EQ(store.bytes_held(), 200u);
  // One byte over the whole budget: the entry is refused and the others are not evicted to make
  // room.
  store.put("huge", std::make_shared<Blob>(301), 1, {4});
  EXPECT_FALSE(store.get("huge", pos, toks));
  EXPECT_EQ(store.bytes_held(), 200u);
  store.clear();
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(store.bytes_held(), 0u);
}

TEST(SessionStoreBudget, BestPrefixIsTheLongestStrictPrefix) {
  SessionStore& store = SessionStore::instance();
  store.clear();
  store.set_byte_budget(1000);
  store.put("one", std::make_shared<Blob>(1), 2, {1, 2});
  store.put("two", std::make_shared<Blob>(1), 3, {1, 2, 3});
  store.put("whole", std::make_shared<Blob>(1), 4, {1, 2, 3, 4});
  store.put("other", std::make_shared<Blob>(1), 3, {1, 9, 3});
  int32_t pos = 0;
  std::vector<int32_t> toks;
  ASSERT_TRUE(store.best_prefix({1, 2, 3, 4}, pos, toks));
  // "whole" equals the prompt and would leave nothing to prefill, "other" differs at its second
  // token, and "two" beats "one" by length.
  EXPECT_EQ(pos, 3);
  EXPECT_EQ(toks, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_FALSE(store.best_prefix({7}, pos, toks));
}

}  // namespace
}  // namespace quon
