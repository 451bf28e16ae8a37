// AdamW against a numpy transcription of the update (single-precision scalars throughout).
#include "win-tarvo-server/train/adamw.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "testkit/temp_home.h"
#include "win-tarvo-server/train/npy.h"
#include "win-tarvo-server/train/train_test_util.h"

namespace quon {
namespace {

using train_test::python;
using train_test::to_vec;

// Runs adamw_step on seeded random arrays and has a Python script repeat the arithmetic on the
// same inputs, which pass through .npy files in a temporary directory. The inputs must be on disk
// before the script starts, and the results are written after the last step for the script to
// compare. Two further tests work without Python, checking the bias corrections and a single step
// against numbers that can be worked out by hand.
std::vector<float> randoms(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(gen);
  return v;
}

TEST(AdamW, SingleCorrectionsAtTheSecondStep) {
  // In single precision 0.9 squared comes out near 0.80999994, and subtracting it from 1 brings
  // that rounding into view: 0.19000006 instead of 0.19.
  const float c1 = 1.0f - std::pow(0.9f, 2.0f);
  const float c2 = 1.0f - std::pow(0.999f, 2.0f);
  EXPECT_FLOAT_EQ(c1, 0.19000006f);
  // The power is close to 1, so the difference keeps few significant digits; an absolute tolerance
  // suits it better than one counted in units of the last place.
  EXPECT_NEAR(c2, 0.00199896f, 1e-8f);
}

// Three calls: (1) a with a gradient, b with a zero gradient, z without a parameter; (2) a and
// c (c's first update, at t = 2), b skipped for lack of a gradient; (3) weight decay 0.
TEST(AdamW, StepsMatchTheNumpyTranscription) {
  testkit::TempDir dir;
  const std::string d = dir.path().string();
  // Each array has its own seed, so no two are alike and every run sees the same numbers.
  const std::vector<float> a0 = randoms(12, 1), c0 = randoms(6, 2), b0 = randoms(4, 3);
  const std::vector<float> ga1 = randoms(12, 4), ga2 = randoms(12, 5), gc2 = randoms(6, 6),
                           ga3 = randoms(12, 7);
  // Only the first entry names std::pair; it fixes the element type to which the bare braces after
  // it convert.
  for (auto [name, v] : {std::pair{"a0", &a0},
                         {"c0", &c0},
                         {"b0", &b0},
                         {"ga1", &ga1},
                         {"ga2", &ga2},
                         {"gc2", &gc2},
                         {"ga3", &ga3}}) {
    // The arrays go out by length and 1 instead of their real shapes, which is enough because the
    // update treats each element on its own.
    write_npy_f32(d + "/" + name + ".npy", *v, static_cast<int32_t>(v->size()), 1);
  }
  std::unordered_map<std::string, mx::array> params = {
      {"a", mx::array(a0.data(), mx::Shape{3, 4})},
      {"b", mx::array(b0.data(), mx::Shape{4})},
      {"c", mx::array(c0.data(), mx::Shape{2, 3})}};
  AdamWState st;
  AdamWConfig cfg;
  cfg.learning_rate = 0.01f;
  cfg.weight_decay = 0.1f;
  adamw_step(st, cfg, {"a", "b", "z"}, params,
             {{"a", mx::array(ga1.data(), mx::Shape{3, 4})},
              {"b", mx::zeros({4})},
              {"z", mx::zeros({1})}});
  // z is listed and has a gradient but no parameter, while c is not listed yet; neither may leave
  // a moment behind.
  EXPECT_EQ(st.m.count("z"), 0u);
  EXPECT_EQ(st.m.count("c"), 0u);
  // Taken after the first call, in which b had a zero gradient and so only decayed, by the factor
  // 1 - 0.01 * 0.1 = 0.999.
  const std::vector<float> b1 = to_vec(params.at("b"));
  adamw_step(st, cfg, {"a", "b", "c"}, params,
             {{"a", mx::array(ga2.data(), mx::Shape{3, 4})},
              {"c", mx::array(gc2.data(), mx::Shape{2, 3})}});
  // Without a gradient b is not decayed either, so its values must be exactly those from before
  // the call.
  EXPECT_EQ(to_vec(params.at("b")), b1);
  AdamWConfig no_decay = cfg;
  no_decay.weight_decay = 0.0f;
  adamw_step(st, no_decay, {"a"}, params, {{"a", mx::array(ga3.data(), mx::Shape{3, 4})}});
  // The count follows calls, not updates: b and c were each updated once, yet the step is 3.
  EXPECT_EQ(st.step, 3);
  EXPECT_EQ(params.at("a").dtype(), mx::float32);
  EXPECT_EQ(st.m.at("a").dtype(), mx::float32);
  for (const char* n : {"a", "b", "c"}) {
    const std::vector<float> v = to_vec(params.at(n));
    write_npy_f32(d + "/out_" + n + ".npy", v, static_cast<int32_t>(v.size()), 1);
  }
  // The script wraps its constants in float32 to keep numpy from widening to double, and compares
  // the arrays as unsigned integers, so a single differing bit gives False. Its operations
  // therefore have to stay in the same order as in adamw_step. The largest difference is printed
  // as well, for the failure message.
  const std::string out = python(
      "import numpy as np\n"
      "d='" +
      d +
      "'\n"
      "L=lambda n: np.load(d+'/'+n+'.npy')\n"
      "f=np.float32\n"
      "P={'a':L('a0'),'b':L('b0'),'c':L('c0')}; M={}; V={}\n"
      "def step(t, names, G, lr, wd, b1=f(0.9), b2=f(0.999), eps=f(1e-8)):\n"
      "  c1=f(1)-f(b1)**f(t); c2=f(1)-f(b2)**f(t)\n"
      "  for n in names:\n"
      "    if n not in P or n not in G: continue\n"
      "    p=P[n]; g=G[n]\n"
      "    if n not in M: M[n]=np.zeros_like(p); V[n]=np.zeros_like(p)\n"
      "    M[n]=M[n]*b1+g*(f(1)-b1); V[n]=V[n]*b2+np.square(g)*(f(1)-b2)\n"
      "    mh=M[n]/c1; vh=V[n]/c2\n"
      "    p=p-(mh/(np.sqrt(vh)+eps))*lr\n"
      "    P[n]=p-p*f(lr*wd)\n"
      "lr=f(0.01)\n"
      "step(1,['a','b','z'],{'a':L('ga1'),'b':np.zeros(4,'f4'),'z':np.zeros(1,'f4')},lr,f(0.1))\n"
      "step(2,['a','b','c'],{'a':L('ga2'),'c':L('gc2')},lr,f(0.1))\n"
      "step(3,['a'],{'a':L('ga3')},lr,f(0))\n"
      "for n in 'abc':\n"
      "  o=L('out_'+n); print(n, np.array_equal(o.view('u4'), P[n].astype('f4').view('u4')),"
      " float(np.max(np.abs(o-P[n]))))\n");
  // The result for a is anchored to the start of the output, while those for b and c may stand
  // anywhere in it.
  EXPECT_EQ(out.substr(0, out.find('\n') + 1).substr(0, 6), "a True") << out;
  EXPECT_NE(out.find("b True"), std::string::npos) << out;
  EXPECT_NE(out.find("c True"), std::string::npos) << out;
}

TEST(AdamW, FirstStepMovesByTheLearningRateThenDecays) {
  std::unordered_map<std::string, mx::array> params = {{"p", mx::array({1.0f, -2.0f, 0.5f})}};
  AdamWState st;
  AdamWConfig cfg;  // lr 1e-4, wd 0.01
  // From zero moments the corrections cancel the blending: mh is g and vh is g squared, so the
  // step is the learning rate times the sign of g. Gradients 3.0 and -0.5 therefore both move
  // their element by 1e-4, one down and one up.
  adamw_step(st, cfg, {"p"}, params, {{"p", mx::array({3.0f, -0.5f, 0.0f})}});
  const std::vector<float> v = to_vec(params.at("p"));
  // The decay factor is 1 - 1e-6, applied to the value already moved.
  const float keep = 1.0f - 1e-4f * 0.01f;
  EXPECT_NEAR(v[0], (1.0f - 1e-4f) * keep, 1e-7f);
  EXPECT_NEAR(v[1], (-2.0f + 1e-4f) * keep, 1e-7f);
  EXPECT_FLOAT_EQ(v[2], 0.5f * keep);  // zero gradient: decay only
}

TEST(AdamW, Bfloat16ParametersKeepBfloat16MomentsAndMatchTorchElementwise) {
  testkit::TempDir dir;
  const std::string d = dir.path().string();
  const std::vector<float> p0 = randoms(8, 11), g1 = randoms(8, 12), g2 = randoms(8, 13);
  write_npy_f32(d + "/p0.npy", p0, 8, 1);
  write_npy_f32(d + "/g1.npy", g1, 8, 1);
  write_npy_f32(d + "/g2.npy", g2, 8, 1);
  auto bf = [](const std::vector<float>& v) {
    return mx::astype(mx::array(v.data(), mx::Shape{8}), mx::bfloat16);
  };
  std::unordered_map<std::string, mx::array> params = {{"w", bf(p0)}};
  AdamWState st;
  AdamWConfig cfg;
  cfg.learning_rate = 0.05f;
  adamw_step(st, cfg, {"w"}, params, {{"w", bf(g1)}});
  // The second call starts from nonzero moments, so their rounding to bfloat16 between calls is
  // compared too.
  adamw_step(st, cfg, {"w"}, params, {{"w", bf(g2)}});
  EXPECT_EQ(params.at("w").dtype(), mx::bfloat16);
  EXPECT_EQ(st.m.at("w").dtype(), mx::bfloat16);
  EXPECT_EQ(st.v.at("w").dtype(), mx::bfloat16);
  write_npy_f32(d + "/out.npy", to_vec(params.at("w")), 8, 1);
  // S rounds each constant to bfloat16 after it has been computed in float32, as the scalar helper
  // in adamw_step does. The results are compared as float32, which holds every bfloat16 value
  // exactly.
  const std::string out = python(
      "import numpy as np, torch\n"
      "d='" +
      d +
      "'\n"
      "L=lambda n: torch.from_numpy(np.load(d+'/'+n+'.npy')).to(torch.bfloat16)\n"
      "S=lambda x: torch.tensor(np.float32(x), dtype=torch.bfloat16)\n"
      "p=L('p0'); m=torch.zeros_like(p); v=torch.zeros_like(p)\n"
      "lr=np.float32(0.05); wd=np.float32(0.01)\n"
      "for t,g in ((1,L('g1')),(2,L('g2'))):\n"
      "  c1=np.float32(1)-np.float32(0.9)**np.float32(t); "
      "c2=np.float32(1)-np.float32(0.999)**np.float32(t)\n"
      "  m=m*S(0.9)+g*S(np.float32(1)-np.float32(0.9)); "
      "v=v*S(0.999)+torch.square(g)*S(np.float32(1)-np.float32(0.999))\n"
      "  mh=m/S(c1); vh=v/S(c2)\n"
      "  p=p-(mh/(torch.sqrt(vh)+S(1e-8)))*S(lr)\n"
      "  p=p-p*S(lr*wd)\n"
      "o=torch.from_numpy(np.load(d+'/out.npy'))\n"
      "print(torch.equal(o, p.float()))\n");
  EXPECT_EQ(out, "True\n");
}

}  // namespace
}  // namespace quon
