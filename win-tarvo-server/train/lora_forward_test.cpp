// The adapter hooks inside the Qwen 3 dense and mixture-of-experts forwards: a fresh set changes
// nothing, and a set with non-zero B matches a numpy forward over the merged weights.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "testkit/temp_home.h"
#include "win-tarvo-server/arch/qwen3dense.h"
#include "win-tarvo-server/arch/qwen3moe.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_loading.h"
#include "win-tarvo-server/train/lora.h"
#include "win-tarvo-server/train/npy.h"
#include "win-tarvo-server/train/train_test_util.h"

namespace quon {
namespace {

namespace fs = std::filesystem;
using train_test::to_vec;

// Checks the adapter hooks by running one prompt through the same model three times: without
// adapters, with a fresh set, and with each B filled with a constant. The first two runs must
// agree, exactly or within the case's tolerance. For the third, the factors are written to disk
// and a Python reference computes the expected logits from them. A script generates the checkpoint
// for each case, so the test needs /usr/bin/python3.
struct Case {
  const char* kind;  // "dense" or "moe"
  // Goes to both Python scripts and also becomes the test's name, so it must be unique and use
  // only letters, digits and underscores.
  const char* variant;
  bool experts;
  // Bounds the distance from the reference; ten times this value is also the least movement the
  // adapters must cause.
  float tol;
  // A float32 delta turns a bfloat16 model's activations into float32 from the first adapted
  // layer on, so there a fresh set keeps the logits only to bfloat16 precision.
  bool bitwise;
};

class AdaptedForward : public ::testing::TestWithParam<Case> {};

TEST_P(AdaptedForward, FreshSetChangesNothingAndNonZeroBMatchesMergedWeights) {
  const Case c = GetParam();
  testkit::TempDir dir;
  const fs::path ckpt = dir.path() / "ckpt";
  const fs::path src = testkit::source_dir() / "win-tarvo-server";
  const std::string script = std::string(c.kind) == "dense"
                                 ? (src / "arch/testdata/make_dense_checkpoint.py").string()
                                 : (src / "arch/testdata/make_moe_checkpoint.py").string();
  int status = 0;
  testkit::run_shell("/usr/bin/python3 " + testkit::shell_quote(script) + " " + c.variant + " " +
                         testkit::shell_quote(ckpt.string()),
                     &status);
  ASSERT_EQ(status, 0);
  const ModelConfig config = load_config(ckpt.string());
  const WeightMap weights = load_weights(ckpt.string());
  const json::Value expected = json::parse_file((ckpt / "expected.json").string());
  std::vector<int32_t> ids;
  std::string ids_text;
  for (const json::Value& v : expected["prompt"].arr) {
    ids.push_back(static_cast<int32_t>(v.num));
    ids_text += (ids_text.empty() ? "" : ",") + std::to_string(ids.back());
  }
  const mx::array tokens(ids, {static_cast<int32_t>(ids.size())}, mx::int32);
  // The adapter set is not an argument: the forwards can find it only through the thread's active
  // slot, so the same call serves all three runs.
  auto run = [&] {
    arch_reset_flag() = true;
    arch_all_logits_flag() = true;
    mx::array y = std::string(c.kind) == "dense" ? qwen3dense::forward(tokens, weights, config)
                                                 : qwen3moe::forward(tokens, weights, config);
    return to_vec(y);
  };
  const std::vector<float> base = run();

  LoRAState s;
  s.init(weights, config, 8, 16.0f, c.experts);
  ASSERT_FALSE(s.targets.empty());
  if (c.experts) {
    // Expert factors are stacked, with the expert axis in front of the usual two.
    EXPECT_EQ(s.lora_a.at("model.layers.0.mlp.switch_mlp.up_proj").ndim(), 3u);
  }
  lora_set_active(&s);
  const std::vector<float> fresh = run();
  // The slot is emptied before the next ASSERT, which returns from the test on failure and would
  // otherwise leave a pointer to the destroyed s.
  lora_set_active(nullptr);
  ASSERT_EQ(fresh.size(), base.size());
  for (size_t i = 0; i < base.size(); ++i) {
    if (c.bitwise) {
      ASSERT_EQ(fresh[i], base[i]) << i;
    } else {
      ASSERT_NEAR(fresh[i], base[i], c.tol) << i;
    }
  }

  const fs::path adir = dir.path() / "adapter";
  fs::create_directories(adir);
  std::string names;
  for (const std::string& t : s.targets) {
    mx::array& b = s.lora_b.at(t);
    // b refers into s, so this changes the set itself. With alpha 16 and rank 8 the scale is 2, so
    // each output of a module gains 0.02 times the sum of its input's products with A.
    b = mx::full(b.shape(), 0.01f);
    const mx::array& a = s.lora_a.at(t);
    const std::vector<float> av = to_vec(a), bv = to_vec(b);
    // Written flat; the reference reshapes through the header it is given here.
    write_npy_f32((adir / (t + ".a.flat.npy")).string(), av, static_cast<int32_t>(av.size()), 1);
    write_npy_f32((adir / (t + ".b.flat.npy")).string(), bv, static_cast<int32_t>(bv.size()), 1);
    std::string shapes;
    // The cast gives both pointers one type, which the braced list needs to be deduced.
    for (const mx::array* m : {&a, static_cast<const mx::array*>(&b)}) {
      std::string sh;
      for (int32_t d : m->shape()) sh += (sh.empty() ? "" : ",") + std::to_string(d);
      shapes += " " + sh;
    }
    // One line per target, its name and two shapes parted by single spaces, such as "name 64,8
    // 8,128". The script below splits on those spaces and expects exactly three fields.
    names += t + shapes + "\n";
  }
  testkit::write_file(adir / "shapes.txt", names);
  // Reshape the flat files into the arrays the reference reads.
  const std::string fix = train_test::python(
      "import numpy as np, os\nd='" + adir.string() +
      "'\nts=[]\n"
      "for line in open(d+'/shapes.txt').read().split('\\n'):\n"
      "  if not line: continue\n"
      "  t,sa,sb=line.split(' ')\n"
      "  for s,k in ((sa,'a'),(sb,'b')):\n"
      "    x=np.load(d+'/'+t+'.'+k+'.flat.npy').reshape([int(v) for v in s.split(',')])\n"
      "    np.save(d+'/'+t+'.'+k+'.npy', x)\n"
      "  ts.append(t)\n"
      "open(d+'/targets.txt','w').write('\\n'.join(ts)+'\\n')\nprint('ok')\n");
  // The script prints this only after its last file is written, so an earlier failure shows up
  // here.
  ASSERT_EQ(fix, "ok\n");

  lora_set_active(&s);
  const std::vector<float> adapted = run();
  lora_set_active(nullptr);
  const std::string ref = (src / "train/testdata/lora_reference.py").string();
  // The 8 and 16 in this command are the rank and alpha given to init above and must change with
  // them.
  const std::string out = testkit::run_shell(
      "/usr/bin/python3 " + testkit::shell_quote(ref) + " " + c.kind + " " + c.variant + " " +
          testkit::shell_quote(adir.string()) + " 8 16 " + ids_text + " 2>/dev/null",
      &status);
  ASSERT_EQ(status, 0) << out;
  const json::Value rows = json::parse(out);
  std::vector<float> want;
  // The rows are joined in order to line up with the flat logits of run.
  for (const json::Value& r : rows.arr) {
    for (const json::Value& v : r.arr) want.push_back(static_cast<float>(v.num));
  }
  ASSERT_EQ(want.size(), adapted.size());
  float worst = 0, moved = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    // The two maxima work together: adapted logits must lie within tol of the reference and,
    // somewhere, more than 10 tol from the base. At a tol of 1e-4 that is a shift above 1e-3, so a
    // forward that ignored the adapters could not pass.
    worst = std::max(worst, std::fabs(adapted[i] - want[i]));
    moved = std::max(moved, std::fabs(adapted[i] - base[i]));
  }
  EXPECT_LE(worst, c.tol);
  EXPECT_GT(moved, 10 * c.tol);  // the adapters do move the logits
}

INSTANTIATE_TEST_SUITE_P(Qwen3, AdaptedForward,
                         ::testing::Values(Case{"dense", "qwen3_f32", false, 1e-4f, true},
                                           Case{"dense", "qwen3_q4", false, 0.1f, false},
                                           Case{"moe", "qwen3moe_q4", true, 1e-3f, true}),
                         [](const auto& info) { return std::string(info.param.variant); });

}  // namespace
}  // namespace quon
