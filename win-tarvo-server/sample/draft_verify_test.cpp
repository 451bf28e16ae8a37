// Greedy acceptance, the sampled accept-or-resample rule and the n-gram matcher, as tables of
// cases.
#include "win-tarvo-server/sample/draft_verify.h"

#include <gtest/gtest.h>

namespace quon {
namespace {

// The second row shows where the count stops: 5 matches, 7 does not match 8, so one draft is
// accepted, 8 comes next, and the later targets 2 and 4 play no part. With no drafts at all,
// all_accepted still holds and next_token is the first target.
TEST(VerifyGreedy, Table) {
  struct Case {
    std::vector<int32_t> drafts, target;
    int32_t accepted, next;
    bool all;
  } cases[] = {
      {{5, 7, 9}, {5, 7, 9, 11}, 3, 11, true},
      {{5, 7, 9}, {5, 8, 2, 4}, 1, 8, false},
      {{5}, {6, 3}, 0, 6, false},
      {{}, {42}, 0, 42, true},
      {{1, 2}, {1, 2, 2}, 2, 2, true},
  };
  for (const Case& c : cases) {
    GreedyVerifyResult r = spec::verify_greedy(c.drafts, c.target);
    EXPECT_EQ(r.accepted, c.accepted);
    EXPECT_EQ(r.next_token, c.next);
    EXPECT_EQ(r.all_accepted, c.all);
  }
}

TEST(RejectSample, AcceptsByRatioAndResamplesTheResidual) {
  const std::vector<float> p{0.2f, 0.8f};
  const std::vector<float> q{0.4f, 0.6f};
  struct Case {
    std::vector<float> p, q;
    int32_t t;
    double u, u2;
    int32_t expected;
  } cases[] = {
      {p, q, 0, 0.3, 0.0, 0},                        // 0.3 < 0.2 / 0.4
      {p, q, 0, 0.6, 0.0, 1},                        // rejected: the residual is all on id 1
      {{0.3f, 0.7f}, {0.0f, 1.0f}, 0, 0.0, 0.5, 0},  // q[t] = 0 accepts for every u
      {{0.3f, 0.7f}, {0.0f, 1.0f}, 0, 0.999, 0.5, 0},
      {p, q, 7, 0.5, 0.0, 7},  // outside the distribution: accepted
  };
  // In the second row the ratio is 0.2 / 0.4 = 0.5, so u = 0.6 rejects; the residual is then
  // max(0, 0.2 - 0.4) = 0 for id 0 and 0.2 for id 1.
  for (const Case& c : cases) {
    EXPECT_EQ(spec::reject_sample(c.p, c.q, c.t, c.u, c.u2), c.expected)
        << "t=" << c.t << " u=" << c.u;
  }
}

TEST(RejectResidual, Table) {
  const std::vector<float> half{0.5f, 0.5f};
  for (double u : {0.0, 0.25, 0.5, 0.999}) {
    EXPECT_EQ(spec::reject_residual(half, half, 0, u), 0) << "p = q returns the draft";
    // The residual here is [0, 0.5]. At u = 0 the walk must still step over id 0, which has no
    // mass left.
    EXPECT_EQ(spec::reject_residual(half, {1.0f, 0.0f}, 0, u), 1) << u;
  }
  // Residual [0.25, 0, 0.25]: the walk crosses half of it at id 0, past it at id 2.
  const std::vector<float> p{0.5f, 0.0f, 0.5f};
  const std::vector<float> q{0.25f, 0.5f, 0.25f};
  EXPECT_EQ(spec::reject_residual(p, q, 1, 0.4), 0);
  // The residual sums to 0.5, so u = 0.5 puts the threshold at exactly 0.25, the running sum at id
  // 0. Equality does not count as a crossing, whereas u = 0.4 gives 0.2 and stops there.
  EXPECT_EQ(spec::reject_residual(p, q, 1, 0.5), 2);
  EXPECT_EQ(spec::reject_residual({}, {}, 3, 0.5), 3);
}

// m and k go in as max_len and min_len. For six nines the earliest match starts at index 0 and
// leaves only two ids after it, under the minimum of 3, so nothing comes back.
TEST(NgramDraft, Table) {
  struct Case {
    std::vector<int32_t> h;
    int32_t n, m, k;
    std::vector<int32_t> expected;
  } cases[] = {
      {{1, 2, 3, 4, 5, 6, 7, 1, 2, 3, 4}, 4, 8, 3, {5, 6, 7, 1, 2, 3, 4}},
      {{1, 2, 3, 4, 5, 6, 7, 1, 2, 3, 4}, 4, 3, 3, {5, 6, 7}},
      {{1, 2, 3, 4, 7, 1, 2, 3, 4, 8, 1, 2, 3, 4}, 4, 8, 3, {7, 1, 2, 3, 4, 8, 1, 2}},
      {{9, 9, 9, 9, 9, 9}, 4, 8, 3, {}},
      {{1, 2, 3, 4, 1}, 4, 8, 1, {}},  // length n + 1
      {{1, 2, 3, 4}, 4, 8, 0, {}},
      {{5, 1, 2, 3, 9, 9, 9, 1, 2, 3}, 3, 8, 3, {9, 9, 9, 1, 2, 3}},
      {{1, 2, 3, 4, 5, 6, 1, 2, 3, 4}, 4, 8, 3, {5, 6, 1, 2, 3, 4}},  // runs into the pattern
      {{1, 2, 3, 4, 5, 1, 2, 3, 4}, 4, 8, 3, {5, 1, 2, 3, 4}},
      {{1, 2, 3, 4, 1, 2, 3, 4}, 4, 8, 5, {}},  // [1, 2, 3, 4] is shorter than 5
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ngram_draft(c.h, c.n, c.m, c.k), c.expected)
        << "n=" << c.n << " m=" << c.m << " k=" << c.k << " size=" << c.h.size();
  }
}

}  // namespace
}  // namespace quon
