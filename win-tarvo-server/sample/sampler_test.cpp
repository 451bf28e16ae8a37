// Samplers: which truncation applies, which ids stay eligible (including ties and the masked
// tail), draw frequencies against the renormalised distribution (chi-square), seeding,
// penalties and bias, rejection and the log-probability report.
#include "win-tarvo-server/sample/sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <set>

#include "win-tarvo-server/accounting/eval_accounting.h"

namespace quon {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// A one-dimensional array, so its size equals its last dimension and the categorical stages accept
// it.
mx::array row(const std::vector<float>& v) {
  return mx::array(v, {static_cast<int32_t>(v.size())}, mx::float32);
}

// Evaluates before reading, because the data pointer is valid only once the array has been
// computed.
std::vector<float> host(mx::array a) {
  a.eval();
  const float* p = a.data<float>();
  return std::vector<float>(p, p + a.size());
}

// The softmax of log p gives p back when the probabilities sum to 1, so the cases below can be
// written as probabilities.
std::vector<float> logits_of(const std::vector<double>& probs) {
  std::vector<float> out;
  for (double p : probs) out.push_back(static_cast<float>(std::log(p)));
  return out;
}

struct Draws {
  std::map<int32_t, int> counts;
  int total = 0;
};

// Repeats sample_token on one array and counts the ids. The draws continue the process-wide
// generator, so the counts depend on the seed set by the fixture.
Draws draw(const std::vector<float>& logits, int n, int top_k, float temp, float top_p,
           float min_p) {
  mx::array a = row(logits);
  Draws d;
  for (int i = 0; i < n; ++i) ++d.counts[sample_token(a, top_k, temp, top_p, min_p)];
  d.total = n;
  return d;
}

std::set<int32_t> ids_of(const Draws& d) {
  std::set<int32_t> s;
  for (auto& [id, c] : d.counts) s.insert(id);
  return s;
}

// The generator and the renderable count are process-wide. Each test starts from a fixed seed,
// which makes the statistical checks repeatable, and the mask is cleared again so that it cannot
// leak into later tests.
class SamplerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_sampling(1234);
    set_renderable_vocab(0);
  }
  void TearDown() override { set_renderable_vocab(0); }
};

TEST_F(SamplerTest, EligibleIdsPerSetting) {
  // p = 0.5, 0.3, 0.15, 0.05: nucleus 0.5 keeps id 0 only, min-p 0.05 keeps everything down to
  // p 0.025, top-k 2 keeps two.
  std::vector<float> four = logits_of({0.5, 0.3, 0.15, 0.05});
  // Three heads and 200 tokens of 0.0044 each. For top_p 0.1 the mass before id 2 is 0.09, so it
  // stays, and after it 0.12, so the tail is cut.
  std::vector<float> thin = logits_of({0.05, 0.04, 0.03});
  for (int i = 0; i < 200; ++i) thin.push_back(std::log(0.88f / 200));
  struct Case {
    const char* what;
    std::vector<float> logits;
    int top_k;
    float temp, top_p, min_p;
    std::set<int32_t> eligible;
  };
  const Case cases[] = {
      {"temperature 0 is greedy", four, 40, 0.0f, 1.0f, 0.0f, {0}},
      {"top_k 1 is greedy at positive temperature", four, 1, 0.7f, 1.0f, 0.0f, {0}},
      {"[3,2,1] with top_k 1", {3, 2, 1}, 1, 1.0f, 1.0f, 0.0f, {0}},
      {"ties at the k-th value stay", {3, 2, 2, 1}, 2, 1.0f, 1.0f, 0.0f, {0, 1, 2}},
      {"min-p wins over top-p", four, 40, 1.0f, 0.5f, 0.05f, {0, 1, 2, 3}},
      {"nucleus alone", four, 40, 1.0f, 0.5f, 0.0f, {0}},
      {"min_p 1 and top_p 1 fall through to top-k", four, 2, 1.0f, 1.0f, 1.0f, {0, 1}},
      {"nucleus 0.1 with a best of 0.5", four, 40, 1.0f, 0.1f, 0.0f, {0}},
      {"nucleus keeps the token that crosses top_p", thin, 400, 1.0f, 0.1f, 0.0f, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Draws d = draw(c.logits, 3000, c.top_k, c.temp, c.top_p, c.min_p);
    // Set equality checks both directions: nothing outside the set is drawn, and everything inside
    // is. The rarest eligible id has p = 0.05, about 150 of 3000 draws, so a missing one points to
    // the truncation and not to chance.
    EXPECT_EQ(ids_of(d), c.eligible);
  }
}

// Draw frequencies against the distribution renormalised over the eligible ids.
TEST_F(SamplerTest, ChiSquareOverTenThousandDraws) {
  std::vector<double> probs = {0.35, 0.25, 0.15, 0.1, 0.08, 0.04, 0.02, 0.01};
  std::vector<float> logits = logits_of(probs);
  struct Case {
    const char* what;
    int top_k;
    float top_p, min_p;
    size_t kept;  // the first `kept` ids are eligible
  };
  const Case cases[] = {
      {"top-k 4", 4, 1.0f, 0.0f, 4},
      {"top-p 0.8", 40, 0.8f, 0.0f, 4},  // mass before id 3 is 0.75 < 0.8, before id 4 0.85
      {"min-p 0.2", 40, 1.0f, 0.2f, 5},  // threshold 0.07
      {"plain", 40, 1.0f, 0.0f, 8},
  };
  // 99.9% quantiles of chi-square for 1..7 degrees of freedom.
  const double kCritical[] = {0, 10.83, 13.82, 16.27, 18.47, 20.52, 22.46, 24.32};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int n = 10000;
    Draws d = draw(logits, n, c.top_k, 1.0f, c.top_p, c.min_p);
    // Truncation leaves the kept ids in their old proportions. For top-k 4 the mass is 0.85, so id
    // 0 is expected 10000 * 0.35 / 0.85 = 4118 times.
    double mass = std::accumulate(probs.begin(), probs.begin() + c.kept, 0.0);
    double chi2 = 0;
    // Checked first, because the sum below visits only the kept ids and would not show a draw
    // outside them.
    for (auto& [id, count] : d.counts) ASSERT_LT(static_cast<size_t>(id), c.kept) << id;
    for (size_t id = 0; id < c.kept; ++id) {
      double expected = n * probs[id] / mass;
      double got = d.counts.count(id) ? d.counts[id] : 0;
      chi2 += (got - expected) * (got - expected) / expected;
    }
    // The counts must add up to n, which takes away one degree of freedom: 4 kept ids are held
    // against 16.27.
    EXPECT_LT(chi2, kCritical[c.kept - 1]);
  }
}

TEST_F(SamplerTest, TemperatureSharpensTheDistribution) {
  std::vector<float> logits = logits_of({0.6, 0.4});
  Draws cold = draw(logits, 4000, 40, 0.25f, 1.0f, 0.0f);
  // p0 at temperature 0.25: 0.6^4 / (0.6^4 + 0.4^4) = 0.835.
  EXPECT_NEAR(cold.counts[0] / 4000.0, 0.835, 0.03);
}

TEST_F(SamplerTest, TheSameSeedGivesTheSameTokens) {
  std::vector<float> logits(64);
  // The logits come from a generator of their own, so reseeding the sampler changes the draws and
  // not the row.
  std::mt19937 gen(7);
  std::normal_distribution<float> normal(0.0f, 2.0f);
  for (float& x : logits) x = normal(gen);
  mx::array a = row(logits);
  auto run = [&](uint64_t seed) {
    // Reseeding inside the lambda restarts the sequence, so the two runs with 42 do not depend on
    // what was drawn between them.
    seed_sampling(seed);
    std::vector<int32_t> out;
    for (int i = 0; i < 50; ++i) out.push_back(sample_token(a, 20, 0.9f, 0.95f, 0.0f));
    return out;
  };
  EXPECT_EQ(run(42), run(42));
  EXPECT_NE(run(42), run(43));
}

TEST_F(SamplerTest, UnrenderableRowsAreNeverSampled) {
  set_renderable_vocab(-5);
  EXPECT_EQ(renderable_vocab(), 0);
  // The two largest logits sit at the end, so a mask that fails to cover them shows at once in the
  // greedy result.
  std::vector<float> logits = {0, 1, 2, 3, 9, 10};
  mx::array a = row(logits);
  // A count equal to the row length masks nothing: the same array comes back and greedy still
  // finds id 5.
  set_renderable_vocab(6);
  EXPECT_EQ(mask_unrenderable(a).id(), a.id());
  EXPECT_EQ(sample_token(a, 1, 0.0f, 1.0f, 0.0f), 5);
  set_renderable_vocab(4);
  EXPECT_EQ(host(mask_unrenderable(a)), (std::vector<float>{0, 1, 2, 3, -kInf, -kInf}));
  EXPECT_EQ(sample_token(a, 1, 0.0f, 1.0f, 0.0f), 3);
  // The three settings reach top-k, nucleus and min-p in turn. Temperature 2 flattens the row
  // enough that id 0, the rarest, still has about a tenth of the mass and turns up in 2000 draws.
  for (auto [top_k, top_p, min_p] :
       {std::tuple{40, 1.0f, 0.0f}, std::tuple{40, 0.99f, 0.0f}, std::tuple{40, 1.0f, 0.01f}}) {
    EXPECT_EQ(ids_of(draw(logits, 2000, top_k, 2.0f, top_p, min_p)),
              (std::set<int32_t>{0, 1, 2, 3}));
  }
}

TEST_F(SamplerTest, LargeVocabularyMatchesAFullSortReference) {
  const int v = 152064;
  std::vector<float> logits(v);
  std::mt19937 gen(11);
  std::normal_distribution<float> normal(0.0f, 3.0f);
  for (float& x : logits) x = normal(gen);
  std::vector<int32_t> order(v);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(),
            [&](int32_t a, int32_t b) { return logits[a] > logits[b]; });
  mx::array a = row(logits);
  EXPECT_EQ(sample_greedy(a), order[0]);
  // top-k 40: every draw among the 40 largest.
  std::set<int32_t> top40(order.begin(), order.begin() + 40);
  // Only membership is checked, since 300 draws need not reach all 40 ids.
  for (int i = 0; i < 300; ++i) EXPECT_TRUE(top40.count(sample_top_k(a, 40)));
  // Nucleus 0.9: the kept prefix of the full sort.
  double m = logits[order[0]], z = 0;
  for (float x : logits) z += std::exp(x - m);
  std::set<int32_t> kept;
  double before = 0;
  for (int32_t id : order) {
    // The same rule as in the sampler: a token stays while the mass before it is below the target,
    // so the crossing token belongs to the set.
    if (before >= 0.9 * z) break;
    kept.insert(id);
    before += std::exp(logits[id] - m);
  }
  // Makes sure the nucleus is wide on this row. With a handful of kept ids the membership check
  // would say little about the threshold search.
  ASSERT_GT(kept.size(), 40u);
  for (int i = 0; i < 300; ++i) EXPECT_TRUE(kept.count(sample_nucleus(a, 0.9f)));
}

TEST_F(SamplerTest, EachFinalStageNotesOneSamplingEvaluation) {
  mx::array a = row({1, 2, 3});
  eval_token_begin();
  sample_token(a, 40, 0.8f, 0.9f, 0.0f);
  sample_greedy(a);
  eval_token_end();
  // One note from the nucleus path of sample_token and one from sample_greedy, both between the
  // begin and end calls.
  EXPECT_EQ(eval_reason_last(static_cast<int32_t>(EvalReason::sampling)), 2);
}

TEST_F(SamplerTest, CategoricalStagesNeedOneRow) {
  // Four elements with a last dimension of 2, so the one-row check fails for a draw. Greedy
  // returns before that check and gives the flat index 3.
  mx::array two = mx::array({1.0f, 2.0f, 3.0f, 4.0f}, {2, 2});
  try {
    sample_token(two, 40, 1.0f, 1.0f, 0.0f);
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "item can only be called on arrays of size 1.");
  }
  EXPECT_EQ(sample_token(two, 1, 1.0f, 1.0f, 0.0f), 3);  // arg-max over all elements
}

TEST(Penalties, RepetitionPresenceFrequencyAndBias) {
  std::vector<float> base(8, 1.0f);
  base[5] = 4.0f;
  base[6] = -4.0f;
  base[7] = 0.0f;
  mx::array a = row(base);
  // Id 5 repeats, 6 and 7 meet the negative and the zero logit, and -1 and 8 lie just outside the
  // row of eight and must be skipped.
  const std::vector<int32_t> history = {5, 5, 5, 6, 7, -1, 8};
  std::vector<float> rep = host(apply_rep_penalty(a, history, 2.0f));
  EXPECT_EQ(rep[5], 2.0f);  // once, not three times
  EXPECT_EQ(rep[6], -8.0f);
  EXPECT_EQ(rep[7], 0.0f);
  EXPECT_EQ(rep[0], 1.0f);
  std::vector<float> pen = host(apply_penalties_and_bias(a, {5, 5, 5}, 0.2f, 0.5f, {}));
  // Presence 0.2 once plus three times frequency 0.5 makes 1.7.
  EXPECT_FLOAT_EQ(pen[5], 4.0f - 1.7f);
  EXPECT_EQ(pen[4], 1.0f);
  // With both penalties at 0 the history has no effect, so id 5 keeps its 4. The bias entries for
  // -1 and 8 fall outside the row and are dropped.
  std::vector<float> bias =
      host(apply_penalties_and_bias(a, {5}, 0.0f, 0.0f, {{-1, 9.0f}, {2, 0.5f}, {8, 9.0f}}));
  EXPECT_EQ(bias, (std::vector<float>{1, 1, 1.5f, 1, 1, 4, -4, 0}));
}

TEST(Penalties, NothingToDoReturnsTheSameArray) {
  mx::array a = row({1, 2, 3});
  // Equal ids show that the input array itself came back. A penalty of exactly 1 counts as nothing
  // to do.
  EXPECT_EQ(apply_rep_penalty(a, {0, 1}, 1.0f).id(), a.id());
  EXPECT_EQ(apply_rep_penalty(a, {}, 1.5f).id(), a.id());
  EXPECT_EQ(apply_penalties_and_bias(a, {0, 1}, 0.0f, 0.0f, {}).id(), a.id());
}

TEST(Reject, SetsOneIdToNegativeInfinity) {
  mx::array a = row({1, 2, 3});
  EXPECT_EQ(host(reject(a, 1)), (std::vector<float>{1, -kInf, 3}));
  // 3 is the first index past the end.
  EXPECT_EQ(host(reject(a, 3)), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(host(reject(a, -1)), (std::vector<float>{1, 2, 3}));
}

TEST(Logprobs, ReportOfTheChosenTokenAndTheBest) {
  // Ids 1 and 3 tie for the best value, and the report must list the smaller id first.
  std::vector<float> x = {0.5f, 2.0f, -1.0f, 2.0f, 1.0f};
  double z = 0;
  for (float v : x) z += std::exp(v);
  auto lp = [&](int i) { return static_cast<float>(x[i] - std::log(z)); };
  mx::array a = row(x);
  LogprobResult r = compute_logprobs(a, 4, 3);
  EXPECT_NEAR(r.logprob, lp(4), 1e-5);
  ASSERT_EQ(r.top.size(), 3u);
  EXPECT_EQ(r.top[0].first, 1);
  EXPECT_EQ(r.top[1].first, 3);
  EXPECT_EQ(r.top[2].first, 4);
  EXPECT_NEAR(r.top[0].second, lp(1), 1e-5);
  EXPECT_EQ(compute_logprobs(a, -1, 2).logprob, 0.0f);
  EXPECT_TRUE(compute_logprobs(a, 0, 0).top.empty());
  // A request beyond the row is clamped to its 5 elements and takes the full-sort branch. The
  // smaller requests above go through the heap.
  EXPECT_EQ(compute_logprobs(a, 0, 99).top.size(), 5u);
  // Unrenderable rows still take part in the softmax.
  set_renderable_vocab(2);
  EXPECT_NEAR(compute_logprobs(a, 1, 0).logprob, lp(1), 1e-5);
  // These tests do not use the fixture, so the mask has to be cleared by hand.
  set_renderable_vocab(0);
}

TEST(Logprobs, BestOfALargeRowInOrder) {
  std::vector<float> x(5000);
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> u(-5.0f, 5.0f);
  for (float& v : x) v = u(gen);
  std::vector<int32_t> order(x.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return x[a] > x[b]; });
  // The chosen token is the eighth best, so its own log-probability must equal entry 7 of the list
  // exactly, both being computed by the same expression.
  LogprobResult r = compute_logprobs(row(x), order[7], 20);
  ASSERT_EQ(r.top.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(r.top[i].first, order[i]);
  EXPECT_EQ(r.logprob, r.top[7].second);
}

}  // namespace
}  // namespace quon
