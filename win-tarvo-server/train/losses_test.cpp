// The training losses: values against torch on vocabulary-sized random logits, and edge cases.
#include "win-tarvo-server/train/losses.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

#include "testkit/temp_home.h"
#include "win-tarvo-server/train/npy.h"
#include "win-tarvo-server/train/train_test_util.h"

namespace quon {
namespace {

using train_test::python;
using train_test::to_vec;

// Checks the training losses in two ways. One test feeds a large random Fixture to the losses,
// writes inputs and gradients to files and has torch recompute both in double precision; the
// others use small inputs whose results can be worked by hand or must equal a simpler loss.
// Results pass through this helper, which also insists on a float32 scalar. The Fixture's logits
// have one row fewer than its tokens, so with_last_row has to pad them before the cross-entropy
// will accept them.
float value(const mx::array& a) {
  EXPECT_EQ(a.ndim(), 0u);
  EXPECT_EQ(a.dtype(), mx::float32);
  return to_vec(a)[0];
}

// The logits of every token: `x`'s rows predict the tokens after them, and the last token, which
// predicts nothing the loss reads, gets a row of zeros.
mx::array with_last_row(const mx::array& x) { return mx::pad(x, {{0, 1}, {0, 0}}); }

// With 40 rows this makes about 6.1 million logits, wide enough for float32 rounding inside the
// softmax to show.
constexpr int32_t kVocab = 151936;
constexpr int32_t kRows = 40;

// Random logits, 41 tokens with a mask of 30 positions, a teacher cache whose row 1 pairs with
// them, and two arrays for the sparsity penalty.
struct Fixture {
  std::vector<float> logits;
  std::vector<int32_t> tokens;
  std::vector<uint8_t> mask;
  TeacherCache cache;
  int start = 0, count = 0;
  std::vector<float> w2d, w1d;

  Fixture() {
    // A fixed seed repeats the data from run to run. The draws share one generator, so adding or
    // moving one changes those after it.
    std::mt19937 gen(5);
    std::normal_distribution<float> nd(0.0f, 3.0f);
    std::uniform_int_distribution<int32_t> id(0, kVocab - 1);
    logits.resize(static_cast<size_t>(kRows) * kVocab);
    for (float& x : logits) x = nd(gen);
    // Runs to kRows inclusive, giving 41 tokens, the last of which serves just as a target.
    for (int i = 0; i <= kRows; ++i) tokens.push_back(id(gen));
    // Clears 10 of the 40 positions (1, 5, 9 and so on), which leaves count = 30.
    for (int i = 0; i < kRows; ++i) mask.push_back(i % 4 == 1 ? 0 : 1);
    for (uint8_t m : mask) count += m;
    // Row 0 has 3 positions, row 1 the example's.
    start = 3;
    cache.offsets = {0, start, start + count};
    std::uniform_real_distribution<float> ud(0.0f, 1.0f);
    // 33 positions in total; the first 3 belong to the other row and would expose a span read from
    // the wrong start.
    for (int p = 0; p < start + count; ++p) {
      std::vector<float> raw(TOP_K);
      float s = 0.0f;
      for (float& r : raw) s += (r = ud(gen) * ud(gen));
      const float mass = 0.5f + 0.45f * ud(gen);  // the top 32 hold less than all
      for (int j = 0; j < TOP_K; ++j) {
        cache.idx.push_back(id(gen));
        // Scaling to mass before the log leaves rows that sum to between 0.5 and 0.95, so the loss
        // agrees with torch only if it renormalises them.
        cache.prob.push_back(std::log(raw[j] / s * mass));
      }
      // One position inside the span weighs nothing, so its term and its share of the divisor both
      // have to vanish.
      cache.weight.push_back(p == start + 4 ? 0.0f : 0.5f + ud(gen));
    }
    for (int i = 0; i < 24; ++i) w2d.push_back(nd(gen));
    for (int i = 0; i < 7; ++i) w1d.push_back(nd(gen));
  }
  mx::array logits_array() const { return mx::array(logits.data(), mx::Shape{kRows, kVocab}); }
};

TEST(TrainLosses, ValuesMatchTorchOnVocabularySizedLogits) {
  const Fixture f;
  testkit::TempDir dir;
  const std::string d = dir.path().string();
  write_npy_f32(d + "/logits.npy", f.logits, kRows * kVocab, 1);
  write_npy_i32(d + "/tokens.npy", f.tokens, kRows + 1, 1);
  std::vector<int32_t> m(f.mask.begin(), f.mask.end());
  write_npy_i32(d + "/mask.npy", m, kRows, 1);
  write_npy_i32(d + "/idx.npy", f.cache.idx, static_cast<int32_t>(f.cache.idx.size()), 1);
  write_npy_f32(d + "/prob.npy", f.cache.prob, static_cast<int32_t>(f.cache.prob.size()), 1);
  write_npy_f32(d + "/weight.npy", f.cache.weight, static_cast<int32_t>(f.cache.weight.size()), 1);
  write_npy_f32(d + "/w2d.npy", f.w2d, 4, 6);
  write_npy_f32(d + "/w1d.npy", f.w1d, 7, 1);

  const mx::array logits = f.logits_array();
  std::vector<int32_t> positions;
  // This call also fills positions, which the distillation lambda below needs.
  ASSERT_TRUE(train_kd_ready(f.mask, kRows + 1, &f.cache, f.start, f.count, positions));
  // Each loss with its gradient; the gradients go to files for torch to compare.
  auto scored = [&](const std::string& name, const mx::ArraysFn& fn,
                    const std::vector<mx::array>& args) {
    // Asks for the gradient of each argument, which matters for the sparsity penalty with its two
    // arrays.
    std::vector<int> argnums(args.size());
    for (size_t i = 0; i < args.size(); ++i) argnums[i] = static_cast<int>(i);
    auto [vals, grads] = mx::value_and_grad(fn, argnums)(args);
    for (size_t i = 0; i < grads.size(); ++i) {
      EXPECT_EQ(grads[i].shape(), args[i].shape());
      const std::vector<float> g = to_vec(grads[i]);
      // The file name joins the loss and the argument index, as in g_sp1; the script's check
      // function rebuilds the same name.
      write_npy_f32(d + "/g_" + name + std::to_string(i) + ".npy", g,
                    static_cast<int32_t>(g.size()), 1);
    }
    return value(vals[0]);
  };
  const float ce = scored(
      "ce",
      [&](const std::vector<mx::array>& a) {
        // Padding happens inside the differentiated function, so the gradient keeps the 40 rows
        // that the script compares.
        return std::vector<mx::array>{masked_cross_entropy(with_last_row(a[0]), f.tokens, f.mask)};
      },
      {logits});
  const float kd = scored(
      "kd",
      [&](const std::vector<mx::array>& a) {
        // No padding here: the positions go up to 39 at most, and this loss does not require one
        // row per token.
        return std::vector<mx::array>{train_kd_kl(a[0], f.cache, f.start, f.count, positions)};
      },
      {logits});
  const float both =
      scored("both",
             [&](const std::vector<mx::array>& a) {
               return std::vector<mx::array>{combined_ce_kd_loss(
                   with_last_row(a[0]), f.tokens, f.mask, &f.cache, f.start, f.count)};
             },
             {logits});
  const float sp =
      scored("sp",
             [&](const std::vector<mx::array>& a) {
               // The script's SP repeats 0.3 and 0.7, so the two places must change together.
               return std::vector<mx::array>{sparsity_reg_loss(a, 0.3f, 0.7f)};
             },
             {mx::array(f.w2d.data(), mx::Shape{4, 6}), mx::array(f.w1d.data(), mx::Shape{7})});

  // torch starts from the definitions: a log-softmax for the student, a renormalised teacher row
  // and weighted means. Each check call prints the loss and the largest gradient error relative to
  // the largest gradient entry, so four losses give eight numbers. The 32 ids per row and the
  // 1e-12 under the square root are written out again here and have to follow the C++ code.
  const std::string out = python(
      "import numpy as np, torch\n"
      "d='" +
      d +
      "'\n"
      "L=lambda n: torch.from_numpy(np.load(d+'/'+n+'.npy'))\n"
      "V=" +
      std::to_string(kVocab) + "; S=" + std::to_string(f.start) + "; C=" + std::to_string(f.count) +
      "\n"
      "x0=L('logits').reshape(-1,V).double(); tok=L('tokens').long(); m=L('mask').double()\n"
      "pos=torch.nonzero(m).flatten()\n"
      "ids=L('idx').long().reshape(-1,32)[S:S+C]; "
      "p=torch.exp(L('prob').reshape(-1,32)[S:S+C].double())\n"
      "p=p/p.sum(-1,keepdim=True); w=L('weight').double()[S:S+C]\n"
      "def CE(x):\n"
      "  lp=torch.log_softmax(x,-1); return -(lp[torch.arange(x.shape[0]), "
      "tok[1:]]*m).sum()/m.sum()\n"
      "def KD(x):\n"
      "  s=torch.gather(torch.log_softmax(x,-1)[pos],1,ids); return "
      "-(w*(p*s).sum(-1)).sum()/w.sum()\n"
      "def SP(a,b):\n"
      "  return sum(0.3*t.abs().mean()+0.7*torch.sqrt((t*t).sum(-1)+1e-12).mean() for t in (a,b))\n"
      "def check(name, fn, args):\n"
      "  args=[t.clone().requires_grad_(True) for t in args]\n"
      "  v=fn(*args); v.backward(); errs=[]\n"
      "  for i,t in enumerate(args):\n"
      "    g=L('g_'+name+str(i)).double().reshape(t.shape)\n"
      "    errs.append(float((g-t.grad).abs().max()/t.grad.abs().max()))\n"
      "  return repr(float(v))+' '+repr(max(errs))\n"
      "print(check('ce',CE,[x0]), check('kd',KD,[x0]), check('both',lambda x: CE(x)+KD(x),[x0]),"
      " check('sp',SP,[L('w2d').reshape(4,6).double(), L('w1d').double()]))\n");
  std::istringstream in(out);
  // Losses sit at even indices and gradient errors at odd ones. If a number cannot be read the
  // stream turns bad, and the assertion then shows what the script printed.
  double r[8] = {};
  for (double& x : r) in >> x;
  ASSERT_TRUE(in) << out;
  const float got[4] = {ce, kd, both, sp};
  const char* names[4] = {"cross-entropy", "distillation", "combined", "sparsity"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(got[i], r[2 * i], 1e-5 * std::fabs(r[2 * i])) << names[i];
    // The softmax inside each gradient rests on a float32 sum over 151,936 exponentials, whose
    // rounding reaches about 2e-5 of the largest entries.
    EXPECT_LE(r[2 * i + 1], 3e-5) << names[i] << " gradient";
  }
}

// With no masked position the loss is a constant that ignores the logits. Differentiating it must
// still work and give zeros, so that such an example can pass through a training step.
TEST(TrainLosses, TheConstantZeroHasZeroGradients) {
  const mx::array logits =
      mx::array({1.0f, 2.0f, 0.5f, -1.0f, 0.0f, 3.0f, 9.0f, -9.0f, 4.0f}, {3, 3});
  auto [vals, grads] = mx::value_and_grad(
      [](const std::vector<mx::array>& a) {
        return std::vector<mx::array>{masked_cross_entropy(a[0], {0, 1, 2}, {0, 0})};
      },
      0)({logits});
  EXPECT_EQ(value(vals[0]), 0.0f);
  for (float g : to_vec(grads[0])) EXPECT_EQ(g, 0.0f);
}

TEST(TrainLosses, CrossEntropyEdgeCases) {
  // One row per token; the last row predicts nothing.
  const mx::array logits =
      mx::array({1.0f, 2.0f, 0.5f, -1.0f, 0.0f, 3.0f, 9.0f, -9.0f, 4.0f}, {3, 3});
  const mx::array two = mx::slice(logits, {0, 0}, {2, 3});
  // Two tokens, mask [1]: -log softmax(row 0)[token 1].
  const float want = -(2.0f - std::log(std::exp(1.0f) + std::exp(2.0f) + std::exp(0.5f)));
  EXPECT_NEAR(value(masked_cross_entropy(two, {0, 1}, {1})), want, 1e-6f);
  // The mean is over masked positions only.
  const float row1 = -(3.0f - std::log(std::exp(-1.0f) + std::exp(0.0f) + std::exp(3.0f)));
  // Row 0 costs about 0.464 and row 1 about 0.066, so the mean is about 0.265.
  EXPECT_NEAR(value(masked_cross_entropy(logits, {0, 1, 2}, {1, 1})), (want + row1) / 2, 1e-6f);
  // Dividing by both positions instead of the single masked one would halve this.
  EXPECT_NEAR(value(masked_cross_entropy(logits, {0, 0, 2}, {0, 1})), row1, 1e-6f);
  EXPECT_EQ(value(masked_cross_entropy(logits, {0, 1, 2}, {0, 0})), 0.0f);
  // A single token returns before the row count is compared, so three rows are accepted here.
  EXPECT_EQ(value(masked_cross_entropy(logits, {0}, {})), 0.0f);
  try {
    masked_cross_entropy(logits, {0, 1, 2}, {1});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "mask size must be tokens.size()-1");
  }
  // The length of 2 matches the two tokens, but asking a one-dimensional array for its second
  // dimension throws first.
  EXPECT_THROW(masked_cross_entropy(mx::array({1.0f, 2.0f}), {0, 1}, {1}), std::out_of_range);
  // Logits of any other row count are refused: one row broadcast over every target, or rows
  // that belong to no token.
  const struct {
    mx::array logits;
    std::vector<int32_t> tokens;
    std::vector<uint8_t> mask;
    const char* text;
  } wrong_rows[] = {
      {mx::slice(logits, {2, 0}, {3, 3}),
       {0, 1, 2},
       {1, 1},
       "training loss: the forward returned logits of 1 rows for 3 tokens; it must return one "
       "row per token"},
      {two,
       {0, 1, 2},
       {1, 1},
       "training loss: the forward returned logits of 2 rows for 3 tokens; it must return one "
       "row per token"},
      {logits,
       {0, 1},
       {1},
       "training loss: the forward returned logits of 3 rows for 2 tokens; it must return one "
       "row per token"},
  };
  for (const auto& c : wrong_rows) {
    try {
      masked_cross_entropy(c.logits, c.tokens, c.mask);
      // Records the failure and goes on to the remaining cases, whereas FAIL would leave the test.
      ADD_FAILURE() << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  // bfloat16 logits are scored in float32.
  EXPECT_NEAR(value(masked_cross_entropy(mx::astype(two, mx::bfloat16), {0, 1}, {1})), want, 1e-6f);
}

TEST(TrainLosses, DistillationEdgeCases) {
  // Vocabulary 40, three tokens with both positions masked; the cache has rows of 2 and 4.
  std::vector<float> lv(3 * 40);
  // A sine gives varied logits that need no random generator.
  for (size_t i = 0; i < lv.size(); ++i) lv[i] = std::sin(static_cast<float>(i));
  const mx::array logits(lv.data(), mx::Shape{3, 40});
  TeacherCache c;
  c.offsets = {0, 2, 6};
  for (int p = 0; p < 6; ++p) {
    for (int j = 0; j < TOP_K; ++j) {
      // Takes 32 consecutive ids modulo 40, so none repeats within a position: position 2 starts
      // at 14, wraps after 39 and ends at 5.
      c.idx.push_back((p * 7 + j) % 40);
      // The 32 probabilities add up to about 0.50, so there is something to renormalise.
      c.prob.push_back(-4.0f - 0.01f * j);
    }
    c.weight.push_back(1.0f);
  }
  const std::vector<int32_t> tokens = {1, 2, 3};
  const std::vector<uint8_t> mask = {1, 1};
  const float ce = value(masked_cross_entropy(logits, tokens, mask));
  std::vector<int32_t> pos;
  EXPECT_TRUE(train_kd_ready(mask, 3, &c, 0, 2, pos));
  EXPECT_EQ(pos, (std::vector<int32_t>{0, 1}));
  // The term cannot fall below the teacher's entropy, which is close to ln 32 = 3.47 for such flat
  // rows, so a margin of 0.1 is generous.
  EXPECT_GT(value(combined_ce_kd_loss(logits, tokens, mask, &c, 0, 2)), ce + 0.1f);
  // No teacher row, no cache, a row of another length, a span past the arrays.
  EXPECT_EQ(value(combined_ce_kd_loss(logits, tokens, mask, &c, -1, 2)), ce);
  EXPECT_EQ(value(combined_ce_kd_loss(logits, tokens, mask, &c, 0, 0)), ce);
  EXPECT_EQ(value(combined_ce_kd_loss(logits, tokens, mask, nullptr, 0, 2)), ce);
  // The second cache row has 4 positions but the mask marks 2.
  EXPECT_EQ(value(combined_ce_kd_loss(logits, tokens, mask, &c, 2, 4)), ce);
  // This span would need 7 * 32 = 224 ids and the cache holds 6 * 32 = 192.
  EXPECT_FALSE(train_kd_ready(mask, 3, &c, 5, 2, pos));
  // Four tokens call for a mask of 3.
  EXPECT_FALSE(train_kd_ready(mask, 4, &c, 0, 2, pos));
  // Renormalisation, and none when the mass is at most 1e-6.
  std::vector<float> probs, weights;
  train_kd_gather_probs(c, 0, 2, probs, weights);
  ASSERT_EQ(probs.size(), 64u);
  float s = 0;
  for (int j = 0; j < TOP_K; ++j) s += probs[static_cast<size_t>(j)];
  EXPECT_NEAR(s, 1.0f, 1e-6f);
  TeacherCache tiny = c;
  for (float& p : tiny.prob) p = -30.0f;
  train_kd_gather_probs(tiny, 0, 1, probs, weights);
  // The sum, 32 * exp(-30), is about 3e-12 and under the threshold, so the value comes through
  // unscaled and compares exactly.
  EXPECT_EQ(probs[0], std::exp(-30.0f));
  // All weights 0: the term is the constant 0.
  TeacherCache unweighted = c;
  for (float& w : unweighted.weight) w = 0.0f;
  EXPECT_EQ(value(train_kd_kl(logits, unweighted, 0, 2, pos)), 0.0f);
  // The span itself is usable, so the distillation term is reached; its weight sum of 0 must give
  // 0 rather than a division by zero.
  EXPECT_EQ(value(combined_ce_kd_loss(logits, tokens, mask, &unweighted, 0, 2)), ce);
  // Teacher ids outside the student's vocabulary, or positions past the logits, drop the term.
  TeacherCache foreign = c;
  // Valid ids run from 0 to 39, so 40 is the first one past the end.
  foreign.idx[5] = 40;
  EXPECT_EQ(value(combined_ce_kd_loss(logits, tokens, mask, &foreign, 0, 2)), ce);
  foreign.idx[5] = -1;
  EXPECT_EQ(value(combined_ce_kd_loss(logits, tokens, mask, &foreign, 0, 2)), ce);
  // Three rows allow positions 0 to 2.
  EXPECT_EQ(value(train_kd_kl(logits, c, 0, 2, {0, 3})), 0.0f);
  EXPECT_THROW(train_kd_kl(mx::array({1.0f}), c, 0, 1, {0}), std::out_of_range);
}

TEST(TrainLosses, SparsityPenalty) {
  const mx::array a = mx::array({3.0f, -4.0f, 0.0f, 1.0f}, {2, 2});
  const mx::array v = mx::array({3.0f, 4.0f});
  // Coefficients of zero or below switch their terms off.
  EXPECT_EQ(value(sparsity_reg_loss({a}, 0.0f, -1.0f)), 0.0f);
  // The mean of |a| is (3 + 4 + 0 + 1) / 4 = 2.
  EXPECT_NEAR(value(sparsity_reg_loss({a}, 0.5f, 0.0f)), 0.5f * 2.0f, 1e-6f);
  // Rows (3, -4) and (0, 1) have norms 5 and 1, so their mean is 3.
  EXPECT_NEAR(value(sparsity_reg_loss({a}, 0.0f, 2.0f)), 2.0f * (5.0f + 1.0f) / 2, 1e-5f);
  // A one-dimensional array is one row.
  EXPECT_NEAR(value(sparsity_reg_loss({v}, 0.0f, 1.0f)), 5.0f, 1e-5f);
  // Each array is averaged on its own before adding: 2 + 3 for a and 3.5 + 5 for v, 13.5 together.
  // Pooling the six entries would give a mean magnitude of 2.5 instead of 2 + 3.5.
  EXPECT_NEAR(value(sparsity_reg_loss({a, v}, 1.0f, 1.0f)), 2.0f + 3.0f + 3.5f + 5.0f, 1e-5f);
  EXPECT_EQ(value(train_loss_zero()), 0.0f);
}

}  // namespace
}  // namespace quon
