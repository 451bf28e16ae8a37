// The multi-token-prediction head against its float64 transcription (testdata/
// qwen35_mtp_reference.py) over tiny Qwen 3.5 checkpoints with a generated sidecar, read by the
// server's loader: a draft block of three chained steps with a 1-bit and a 4-bit embedding, its
// cache and position per step; and the head's rules (the product per mode and width, the
// missing projection's text, the installed hooks).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "win-tarvo-server/arch/qwen35_mtp/mtp_head.h"
#include "win-tarvo-server/arch/qwen38/testdata/fixture_cache.h"
#include "win-tarvo-server/arch/qwen38/testdata/test_arrays.h"
#include "win-tarvo-server/backend/qmm_packed.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/mtp_sidecar.h"
#include "win-tarvo-server/model/weight_loading.h"

namespace quon::qwen35_mtp {
namespace {

namespace fs = std::filesystem;
using test_arrays::bytes_of;
using test_arrays::error_of;
using test_arrays::max_diff;
using test_arrays::random;
using test_arrays::values;

constexpr int kVocab = 384, kHidden = 64;

// Debian's numpy and torch for /usr/bin/python3, looked for where the packages put them (asking
// the interpreter would cost every test process a second or two).
bool have_torch() {
  const fs::path dist = "/usr/lib/python3/dist-packages";
  return fs::exists(dist / "torch/__init__.py") && fs::exists(dist / "numpy/__init__.py");
}

fs::path testdata() { return testkit::source_dir() / "win-tarvo-server/arch/testdata"; }

struct Fixture {
  fs::path dir, sidecar;
  ModelConfig config;
  WeightMap weights;
};

// A checkpoint of the variant with a random head in a sidecar where the loader looks for it,
// made once for all the binary's processes and loaded as the server loads it.
const Fixture& fixture(const std::string& variant) {
  static std::map<std::string, std::unique_ptr<Fixture>> all;
  auto& slot = all[variant];
  if (!slot) {
    const std::string key = fixture_cache::sources_key(
        {"make_qwen35_checkpoint.py", "make_dense_checkpoint.py", "qwen35_mtp_reference.py",
         "qwen35_reference.py"});
    const fs::path root = fixture_cache::cached(
        "qwen35-mtp-" + variant, key, [&](const fs::path& scratch, const fs::path& final_dir) {
          // The sidecar's place follows the model's final path.
          ::setenv("QETA_MTP_SIDECAR_DIR", (final_dir / "sidecars").c_str(), 1);
          const fs::path rel =
              fs::relative(mtp_sidecar_path((final_dir / "model").string()), final_dir);
          ::unsetenv("QETA_MTP_SIDECAR_DIR");
          const std::string cmd =
              "/usr/bin/python3 " +
              testkit::shell_quote((testdata() / "make_qwen35_checkpoint.py").string()) + " " +
              variant + " " + testkit::shell_quote((scratch / "model").string()) +
              " --no-expected --mtp " + testkit::shell_quote((scratch / rel).string()) + " random";
          if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
        });
    auto f = std::make_unique<Fixture>();
    f->dir = root / "model";
    ::setenv("QETA_MTP_SIDECAR_DIR", (root / "sidecars").c_str(), 1);
    ::setenv("QETA_MTP", "1", 1);
    f->sidecar = mtp_sidecar_path(f->dir.string());
    f->config = load_config(f->dir.string());
    f->weights = load_weights(f->dir.string());
    ::unsetenv("QETA_MTP");
    ::unsetenv("QETA_MTP_SIDECAR_DIR");
    slot = std::move(f);
  }
  return *slot;
}

std::vector<double> numbers(const json::Value& a) {
  std::vector<double> v;
  for (const json::Value& x : a.arr) v.push_back(x.num);
  return v;
}

class MtpHead : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!have_torch()) GTEST_SKIP() << "/usr/bin/python3 with numpy and torch not found";
    reset();
  }
};

// A block of three chained steps from a fresh head: step i rotates at offset i over the i + 1
// positions cached so far, returns the logits first and its hidden state second, and both stay
// within 1e-4 of the transcription, which also picks the same tokens.
TEST_P(MtpHead, ChainedStepsMatchTheTranscription) {
  const Fixture& f = fixture(GetParam());
  ASSERT_TRUE(f.weights.contains("mtp.fc.weight"));
  std::vector<float> h0(kHidden);
  std::string text = "[";
  for (int i = 0; i < kHidden; ++i) {
    h0[static_cast<size_t>(i)] = 0.1f * static_cast<float>((i * 7) % 13 - 6);
    text += (i ? "," : "") + std::to_string(h0[static_cast<size_t>(i)]);
  }
  testkit::TempDir tmp("qwen35-mtp-ref");
  testkit::write_file(tmp.path() / "h.json", text + "]");
  const fs::path out = tmp.path() / "ref.json";
  const std::string cmd =
      "/usr/bin/python3 " + testkit::shell_quote((testdata() / "qwen35_mtp_reference.py").string()) +
      " " + testkit::shell_quote(f.dir.string()) + " " + testkit::shell_quote(f.sidecar.string()) +
      " 17 " + testkit::shell_quote((tmp.path() / "h.json").string()) + " 3 > " +
      testkit::shell_quote(out.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const json::Value want = json::parse_file(out.string());

  // The hidden state goes in as the transcription reads it: the printed decimals.
  std::vector<float> h_in(kHidden);
  const json::Value h_read = json::parse(text + "]");
  for (int i = 0; i < kHidden; ++i) h_in[static_cast<size_t>(i)] = static_cast<float>(h_read.arr[i].num);
  mx::array hidden(h_in, {1, kHidden}, mx::float32);
  int token = 17;
  std::string first;
  for (int s = 0; s < 3; ++s) {
    const std::vector<mx::array> r =
        draft(mx::array(std::vector<int32_t>{token}, {1}, mx::int32), hidden, f.weights, f.config);
    ASSERT_EQ(r.size(), 2u);
    ASSERT_EQ(r[0].shape(), (mx::Shape{kVocab}));
    ASSERT_EQ(r[1].shape(), (mx::Shape{1, kHidden}));
    EXPECT_EQ(pos(), s + 1);
    ASSERT_EQ(caches().size(), 1u);
    EXPECT_EQ(caches()[0].keys->shape(2), s + 1);
    const std::vector<double> logits = values(r[0]);
    EXPECT_LE(max_diff(logits, numbers(want["logits"][s])), 1e-4) << "step " << s;
    EXPECT_LE(max_diff(values(r[1]), numbers(want["hidden"][s])), 1e-4) << "step " << s;
    token = static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    EXPECT_EQ(token, static_cast<int>(want["tokens"][s].num)) << "step " << s;
    if (s == 0) first = bytes_of(r[0]);
    hidden = r[1];
  }
  // The engine's reset starts the next block from nothing again.
  arch_reset_mtp_draft();
  EXPECT_TRUE(caches().empty());
  EXPECT_EQ(pos(), 0);
  const std::vector<mx::array> again =
      arch_mtp_draft(mx::array(std::vector<int32_t>{17}, {1}, mx::int32),
                     mx::array(h_in, {1, kHidden}, mx::float32), f.weights, f.config);
  EXPECT_EQ(bytes_of(again[0]), first);
}

INSTANTIATE_TEST_SUITE_P(Embeddings, MtpHead, ::testing::Values("embed1", "q4_f32"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           return std::string(p.param);
                         });

TEST(MtpHeadRules, ProductPerModeAndMissingProjection) {
  const mx::array x = random({2, 64}, 21);
  const mx::array w = random({8, 64}, 22);
  WeightMap weights;
  const std::vector<mx::array> q2 = mx::quantize(w, 32, 2);
  const std::vector<mx::array> q1 = mx::quantize(w, 32, 1);
  auto [tw, ts] = test_arrays::ternary(8, 64, 32, 23);
  weights.insert_or_assign("a2.weight", q2[0]);
  weights.insert_or_assign("a2.scales", q2[1]);
  weights.insert_or_assign("a2.biases", q2[2]);
  weights.insert_or_assign("a1.weight", q1[0]);
  weights.insert_or_assign("a1.scales", q1[1]);
  weights.insert_or_assign("a1.biases", q1[2]);
  weights.insert_or_assign("t2.weight", tw);
  weights.insert_or_assign("t2.scales", ts);
  ModelConfig affine, tern;
  tern.quant_mode = "ternary";
  EXPECT_EQ(bytes_of(qlinear(x, weights, "t2", tern)),
            bytes_of(qmm_packed(x, tw, ts, std::nullopt, 32, 2, true)));
  EXPECT_EQ(bytes_of(qlinear(x, weights, "a2", affine)),
            bytes_of(mx::quantized_matmul(x, q2[0], q2[1], q2[2], true, 32, 2)));
  EXPECT_EQ(bytes_of(qlinear(x, weights, "a1", affine)),
            bytes_of(qmm_packed(x, q1[0], q1[1], q1[2], 32, 1, false)));

  // A head without its input projection fails there, naming it.
  const std::vector<mx::array> table = mx::quantize(random({16, 64}, 24), 64, 4);
  WeightMap head{{"language_model.model.embed_tokens.weight", table[0]},
                 {"language_model.model.embed_tokens.scales", table[1]},
                 {"language_model.model.embed_tokens.biases", table[2]},
                 {"mtp.pre_fc_norm_embedding.weight", mx::ones({64}, mx::float32)},
                 {"mtp.pre_fc_norm_hidden.weight", mx::ones({64}, mx::float32)}};
  ModelConfig config;
  config.hidden_size = 64;
  EXPECT_EQ(error_of([&] {
              project_input(mx::array(std::vector<int32_t>{3}, {1}, mx::int32),
                            random({1, 64}, 25), head, config);
            }),
            "weight missing: mtp.fc.weight");
  EXPECT_TRUE(arch_has_mtp_draft());
}

}  // namespace
}  // namespace quon::qwen35_mtp
