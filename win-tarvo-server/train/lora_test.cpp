// Adapter state, hooks, targets and fresh adapters.
#include "win-tarvo-server/train/lora.h"

#include <gtest/gtest.h>

#include <cmath>

#include "win-tarvo-server/train/train_test_util.h"

namespace quon {
namespace {

using train_test::to_vec;

// Checks LoRA adapters with numbers small enough to work by hand: which layers get a target key,
// how wide their factors are, what a fresh state holds and what delta it yields. Some tests fill
// lora_a and lora_b directly and call the delta functions. Others go through target_keys,
// lora_proj_dims and init, which combine a ModelConfig with a WeightMap of zeros, because there
// only names, shapes and dtypes matter. The active state is a pointer held per thread, so the test
// that sets it also clears it.
mx::array mat(std::vector<float> v, mx::Shape s) { return mx::array(v.data(), std::move(s)); }

// A key counts as present once both factors exist. With A alone, or with no state, the delta
// functions answer with a scalar instead of failing, and a scalar broadcasts against an output of
// any shape.
TEST(LoRAState, DefaultsAndLookups) {
  LoRAState s;
  EXPECT_EQ(s.rank, 16);
  EXPECT_EQ(s.alpha, 32.0f);
  EXPECT_TRUE(s.trainable_arrays().empty());
  EXPECT_TRUE(s.trainable_names().empty());
  EXPECT_FALSE(s.has("t"));
  s.lora_a.emplace("t", mx::zeros({2, 1}));
  EXPECT_FALSE(s.has("t"));
  // The input is bfloat16 so that the dtype check can tell a scalar made in the input's type from
  // a float32 one, which would promote whatever it is added to.
  const mx::array x = mx::astype(mx::ones({3, 2}), mx::bfloat16);
  const mx::array z = lora_delta_for(x, &s, "t");
  EXPECT_EQ(z.ndim(), 0u);
  EXPECT_EQ(z.dtype(), mx::bfloat16);
  EXPECT_EQ(lora_delta_for(x, nullptr, "t").ndim(), 0u);
  EXPECT_EQ(lora_expert_delta(x, nullptr, "t", mx::zeros({3, 1}, mx::int32)).ndim(), 0u);
  s.lora_b.emplace("t", mx::zeros({1, 4}));
  EXPECT_TRUE(s.has("t"));
}

TEST(LoRAState, TrainableListsFollowTargetOrder) {
  LoRAState s;
  // The order is the reverse of both the insertion below and the alphabet, so a result in
  // insertion or sorted order would fail.
  s.targets = {"t2", "t1"};
  for (const char* t : {"t1", "t2"}) {
    // Values mark their origin: t1 has A = 1 and B = 10, t2 has A = 2 and B = 20, so the list
    // reads 2, 20, 1, 10.
    s.lora_a.emplace(t, mx::full({1}, t[1] == '1' ? 1.0f : 2.0f));
    s.lora_b.emplace(t, mx::full({1}, t[1] == '1' ? 10.0f : 20.0f));
  }
  EXPECT_EQ(s.trainable_names(),
            (std::vector<std::string>{"t2.lora_a", "t2.lora_b", "t1.lora_a", "t1.lora_b"}));
  std::vector<float> got;
  for (const mx::array& a : s.trainable_arrays()) got.push_back(to_vec(a)[0]);
  EXPECT_EQ(got, (std::vector<float>{2, 20, 1, 10}));
  // A target without factors throws rather than being skipped, so the list cannot come out shorter
  // than the targets imply.
  s.targets.push_back("t3");
  try {
    s.trainable_arrays();
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "unordered_map::at");
  }
}

TEST(LoRAState, DeltaIsTwoProductsScaledInTheResultType) {
  LoRAState s;
  // The scale is alpha / rank = 16 / 8 = 2.
  s.rank = 8;
  s.alpha = 16.0f;
  // A 2 x 8 (only column 0 non-zero), B 8 x 3.
  std::vector<float> a(16, 0.0f), b(24, 0.0f);
  // Storage is row-major with 8 columns, so a[0] and a[8] are rows 0 and 1 of column 0.
  a[0] = 1.0f;
  a[8] = 2.0f;
  for (int j = 0; j < 3; ++j) b[j] = static_cast<float>(j + 1);
  s.lora_a.emplace("p", mat(a, {2, 8}));
  s.lora_b.emplace("p", mat(b, {8, 3}));
  const mx::array x = mx::astype(mat({1, 1, 0.5f, -1}, {2, 2}), mx::bfloat16);
  const mx::array d = lora_delta_for(x, &s, "p");
  EXPECT_EQ(d.dtype(), mx::float32);
  // Rows of x A: 3 and -1.5; times B row 0 (1 2 3) times 2.
  EXPECT_EQ(to_vec(d), (std::vector<float>{6, 12, 18, -3, -6, -9}));
  // The factors keep their inner size of 8 while the ratio stays 32 / 16 = 2, so the first value
  // stays 6. Taking the rank from A's shape would give 32 / 8 = 4 and a first value of 12.
  s.rank = 16;
  s.alpha = 32.0f;
  EXPECT_EQ(to_vec(lora_delta_for(x, &s, "p"))[0], 6.0f);
}

TEST(LoRAState, ExpertDeltaGathersEachRoutedExpert) {
  LoRAState s;
  s.rank = 1;
  s.alpha = 3.0f;
  // Three experts, in 2, out 2: expert e has A = (e+1, 0), B = (1, -1).
  std::vector<float> a, b;
  for (int e = 0; e < 3; ++e) {
    // The zero drops the second input, so the 5 and 7 in x below must not reach the result.
    a.insert(a.end(), {static_cast<float>(e + 1), 0.0f});
    b.insert(b.end(), {1.0f, -1.0f});
  }
  s.lora_a.emplace("m", mat(a, {3, 2, 1}));
  s.lora_b.emplace("m", mat(b, {3, 1, 2}));
  // Two tokens, top-2 experts each; x expanded to T x 1 x 1 x in, in bfloat16.
  const mx::array x =
      mx::astype(mx::reshape(mat({1, 5, 2, 7}, {2, 2}), {2, 1, 1, 2}), mx::bfloat16);
  // Row t lists the experts of token t. Token 1 names expert 1 twice, and the duplicate still gets
  // its own slot in the result.
  const mx::array idx = mx::array(std::vector<int32_t>{0, 2, 1, 1}, {2, 2}, mx::int32);
  const mx::array d = lora_expert_delta(x, &s, "m", idx);
  EXPECT_EQ(d.shape(), (mx::Shape{2, 2, 1, 2}));
  EXPECT_EQ(d.dtype(), mx::float32);
  // Token 0 (x0 = 1): experts 0 and 2 give 1*1*3 and 3*1*3; token 1 (x0 = 2): expert 1 twice.
  EXPECT_EQ(to_vec(d), (std::vector<float>{3, -3, 9, -9, 12, -12, 12, -12}));
}

TEST(LoRAState, ActiveSetIsPerThread) {
  LoRAState s;
  EXPECT_EQ(lora_active(), nullptr);
  lora_set_active(&s);
  EXPECT_EQ(lora_active(), &s);
  // Starting from &s rather than nullptr gives the check its meaning: a null afterwards must come
  // from the new thread's own lookup. join() completes that write before seen is read.
  LoRAState* seen = &s;
  std::thread([&] { seen = lora_active(); }).join();
  EXPECT_EQ(seen, nullptr);
  // s is a local, so leaving it active would hand later code on this thread a dangling pointer.
  lora_set_active(nullptr);
  EXPECT_EQ(lora_active(), nullptr);
}

ModelConfig config_of(const std::string& arch, int layers, std::vector<std::string> kinds = {}) {
  ModelConfig c;
  c.arch = arch;
  c.num_hidden_layers = layers;
  c.layer_types = std::move(kinds);
  return c;
}

TEST(LoRATargets, PrefixesKindsExpertsAndLayerNumbers) {
  // Eleven keys per layer: 4 attention projections, 3 dense MLP ones, the gate and 3 of the shared
  // expert. They are candidates built from the configuration alone, so dense and expert names
  // appear side by side; init later keeps those that have a weight.
  const std::vector<std::string> dense_layer0 = {"model.layers.0.self_attn.q_proj",
                                                 "model.layers.0.self_attn.k_proj",
                                                 "model.layers.0.self_attn.v_proj",
                                                 "model.layers.0.self_attn.o_proj",
                                                 "model.layers.0.mlp.gate_proj",
                                                 "model.layers.0.mlp.up_proj",
                                                 "model.layers.0.mlp.down_proj",
                                                 "model.layers.0.mlp.gate",
                                                 "model.layers.0.mlp.shared_expert.gate_proj",
                                                 "model.layers.0.mlp.shared_expert.up_proj",
                                                 "model.layers.0.mlp.shared_expert.down_proj"};
  EXPECT_EQ(LoRAState::target_keys(config_of("Qwen3ForCausalLM", 1), false), dense_layer0);
  EXPECT_TRUE(LoRAState::target_keys(config_of("Qwen3ForCausalLM", 0), true).empty());
  EXPECT_TRUE(LoRAState::target_keys(config_of("Qwen3ForCausalLM", -2), true).empty());

  struct Case {
    std::string arch;
    std::string prefix;
  };
  // The match is case-sensitive and may sit inside the name: XQwen3_8Y gets the longer prefix
  // despite its surrounding letters, while the lower-case qwen3_5 falls back to the short one.
  for (const Case& c :
       {Case{"Qwen3_5ForConditionalGeneration", "language_model.model.layers."},
        Case{"XQwen3_8Y", "language_model.model.layers."},
        Case{"Qwen3ForCausalLM", "model.layers."}, Case{"LlamaForCausalLM", "model.layers."},
        Case{"qwen3_5ForConditionalGeneration", "model.layers."}}) {
    for (const std::string& k : LoRAState::target_keys(config_of(c.arch, 2), true)) {
      EXPECT_EQ(k.rfind(c.prefix, 0), 0u) << c.arch << " " << k;
      EXPECT_NE(k.substr(c.prefix.size(), 2), "0.0");
    }
  }
  // Hybrid kinds; a list shorter than the layers leaves the rest full attention.
  const auto hybrid = LoRAState::target_keys(
      config_of("Qwen3_5ForCausalLM", 3, {"linear_attention", "full_attention"}), true);
  // Layer 0 has 2 linear-attention keys, layers 1 and 2 have 4 attention keys, and each layer adds
  // 10 MLP keys: the 7 from above plus 3 for switch_mlp. Layer 1 therefore starts at 2 + 10 = 12
  // and layer 2 at 12 + 14 = 26. The size is asserted first because the indexing below relies on
  // it.
  ASSERT_EQ(hybrid.size(), 2u + 10u + 4u + 10u + 4u + 10u);
  EXPECT_EQ(hybrid[0], "language_model.model.layers.0.linear_attn.in_proj_qkv");
  EXPECT_EQ(hybrid[1], "language_model.model.layers.0.linear_attn.out_proj");
  EXPECT_EQ(hybrid[9], "language_model.model.layers.0.mlp.switch_mlp.gate_proj");
  EXPECT_EQ(hybrid[11], "language_model.model.layers.0.mlp.switch_mlp.down_proj");
  EXPECT_EQ(hybrid[12], "language_model.model.layers.1.self_attn.q_proj");
  EXPECT_EQ(hybrid[26], "language_model.model.layers.2.self_attn.q_proj");
  // Layer 10 of 12.
  const auto twelve = LoRAState::target_keys(config_of("Qwen3ForCausalLM", 12), false);
  ASSERT_EQ(twelve.size(), 12u * 11u);
  // With 11 keys per layer, layer 10 covers indices 110 to 120. Sorting the numbers as text would
  // put it before layer 2.
  EXPECT_EQ(twelve[110], "model.layers.10.self_attn.q_proj");
  EXPECT_EQ(twelve[120], "model.layers.10.mlp.shared_expert.down_proj");
}

TEST(LoRATargets, ProjectionWidthsPlainAndQuantised) {
  ModelConfig c = config_of("Qwen3ForCausalLM", 1);
  WeightMap w;
  // A row of 256 uint32 words holds 8192 bits, and its 32 scales stand for 32 groups.
  w.insert_or_assign("q.weight", mx::zeros({4096, 256}, mx::uint32));
  w.insert_or_assign("q.scales", mx::zeros({4096, 32}));
  w.insert_or_assign("p.weight", mx::zeros({4096, 1024}));
  w.insert_or_assign("bad.weight", mx::zeros({8, 1}, mx::uint32));
  // No scales means an input width of 0, which must be refused.
  w.insert_or_assign("bad.scales", mx::zeros({8, 0}));
  c.quant_group_size = 64;
  // Scales times group size decides the width: 32 * 64 = 2048 under both settings, although 8192
  // bits at 8 bits a value would suggest 1024.
  for (int bits : {4, 8}) {
    c.quant_bits = bits;
    EXPECT_EQ(lora_proj_dims(w, c, "q"), (std::pair<int32_t, int32_t>{2048, 4096}));
  }
  // An entry for the tensor overrides the configuration: groups of 32 give 32 * 32 = 1024.
  c.quant_tensors["q"] = {4, 32};
  EXPECT_EQ(lora_proj_dims(w, c, "q"), (std::pair<int32_t, int32_t>{1024, 4096}));
  EXPECT_EQ(lora_proj_dims(w, c, "p"), (std::pair<int32_t, int32_t>{1024, 4096}));
  // Returns an empty string when nothing is thrown, so a missing exception fails the comparison.
  auto message = [&](const std::string& n) -> std::string {
    try {
      lora_proj_dims(w, c, n);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(message("none"), "LoRA init: missing weight for none");
  EXPECT_EQ(message("bad"), "LoRA init: bad unpacked in_dim for bad");
}

// A checkpoint may quantise some tensors at other widths than its configuration names without
// listing them: their input width then comes from their own words and scales.
TEST(LoRATargets, ProjectionWidthsOfTensorsQuantisedUnlikeTheConfiguration) {
  struct Case {
    const char* what;
    int32_t words, scales;  // per row
    int32_t in;             // the input width the adapter must take
  };
  // In each row, in = scales * group size and in * bits = words * 32. For the 3-bit case the words
  // hold 12 * 32 = 384 bits: the configured groups of 64 would mean 256 inputs at 1.5 bits, which
  // is no whole width, while groups of 32 mean 128 inputs at 3 bits.
  const Case cases[] = {
      {"the configured 4 bits in groups of 64", 8, 1, 64},
      {"8 bits in the configured groups", 32, 2, 128},
      {"1 bit in groups of 32", 4, 4, 128},
      {"3 bits in groups of 32", 12, 4, 128},
      {"5 bits in groups of 32", 20, 4, 128},
  };
  ModelConfig c = config_of("Qwen3ForCausalLM", 1);
  c.quant_bits = 4;
  c.quant_group_size = 64;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    WeightMap w;
    w.insert_or_assign("p.weight", mx::zeros({16, k.words}, mx::uint32));
    w.insert_or_assign("p.scales", mx::zeros({16, k.scales}));
    EXPECT_EQ(lora_proj_dims(w, c, "p"), (std::pair<int32_t, int32_t>{k.in, 16}));
    // Stacked experts read the same way.
    w.insert_or_assign("p.weight", mx::zeros({3, 16, k.words}, mx::uint32));
    // Both arrays gain the same leading axis of 3 experts, which must not show up in the returned
    // pair.
    w.insert_or_assign("p.scales", mx::zeros({3, 16, k.scales}));
    EXPECT_EQ(lora_proj_dims(w, c, "p"), (std::pair<int32_t, int32_t>{k.in, 16}));
  }
}

// An adapter whose A factor does not take the layer's input width names the layer instead of
// failing inside the product.
TEST(LoRAState, DeltaOfAnotherInputWidthNamesTheLayer) {
  LoRAState s;
  s.rank = 2;
  // A's second-to-last axis is the input width, 8 for the plain and the stacked factors alike;
  // reading axis 0 of the stacked one would report 3.
  s.lora_a.emplace("layer.q", mx::zeros({8, 2}));
  s.lora_b.emplace("layer.q", mx::zeros({2, 4}));
  s.lora_a.emplace("layer.e", mx::zeros({3, 8, 2}));
  s.lora_b.emplace("layer.e", mx::zeros({3, 2, 4}));
  auto message = [](auto&& f) -> std::string {
    try {
      f();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(message([&] { lora_delta_for(mx::zeros({5, 6}), &s, "layer.q"); }),
            "LoRA: the adapter of layer.q takes inputs of width 8 but the layer's input has "
            "width 6");
  EXPECT_EQ(message([&] {
              lora_expert_delta(mx::zeros({5, 1, 1, 6}), &s, "layer.e",
                                mx::zeros({5, 2}, mx::uint32));
            }),
            "LoRA: the adapter of layer.e takes inputs of width 8 but the layer's input has "
            "width 6");
  EXPECT_EQ(lora_delta_for(mx::zeros({5, 8}), &s, "layer.q").shape(), (mx::Shape{5, 4}));
}

TEST(LoRAInit, ShapesSpreadExpertsAndRestart) {
  ModelConfig c = config_of("Qwen3ForCausalLM", 1);
  WeightMap w;
  // Weights are stored output by input, so this layer takes 1024 values and gives 4096.
  w.insert_or_assign("model.layers.0.self_attn.q_proj.weight", mx::zeros({4096, 1024}));
  w.insert_or_assign("model.layers.0.mlp.gate.scales", mx::zeros({8, 2}));  // no weight: skipped
  w.insert_or_assign("model.layers.0.mlp.switch_mlp.up_proj.weight", mx::zeros({4, 6, 5}));
  LoRAState s;
  s.init(w, c, 8, 16.0f, false);
  EXPECT_EQ(s.rank, 8);
  EXPECT_EQ(s.alpha, 16.0f);
  ASSERT_EQ(s.targets, std::vector<std::string>{"model.layers.0.self_attn.q_proj"});
  // These refer into the maps, which the next init call refills, so they are read before it.
  const mx::array& a = s.lora_a.at(s.targets[0]);
  const mx::array& b = s.lora_b.at(s.targets[0]);
  EXPECT_EQ(a.shape(), (mx::Shape{1024, 8}));
  EXPECT_EQ(b.shape(), (mx::Shape{8, 4096}));
  EXPECT_EQ(a.dtype(), mx::float32);
  EXPECT_EQ(b.dtype(), mx::float32);
  const std::vector<float> av = to_vec(a);
  double sum = 0, sq = 0;
  for (float x : av) {
    sum += x;
    sq += static_cast<double>(x) * x;
  }
  const double mean = sum / av.size();
  const double sd = std::sqrt(sq / av.size() - mean * mean);
  // 8192 samples: the spread's standard error is about 0.0442 / 128.
  EXPECT_NEAR(sd, std::sqrt(2.0 / 1024), 0.0015);
  // The mean's standard error is about 0.0442 / 90.5 = 0.0005, so this allows roughly four of
  // them.
  EXPECT_NEAR(mean, 0.0, 0.002);
  // With B at zero the product of the factors is zero, so a fresh adapter changes nothing, while
  // the random A still lets B receive a gradient.
  for (float x : to_vec(b)) ASSERT_EQ(x, 0.0f);

  // A second init replaces the first: q_proj's factors drop from rank 8 to 2, and asking for
  // experts brings in up_proj.
  s.init(w, c, 2, 4.0f, true);
  ASSERT_EQ(s.targets, (std::vector<std::string>{"model.layers.0.self_attn.q_proj",
                                                 "model.layers.0.mlp.switch_mlp.up_proj"}));
  EXPECT_EQ(s.lora_a.size(), 2u);
  // Stacked factors put the expert axis first: A is expert x input x rank, B is expert x rank x
  // output.
  EXPECT_EQ(s.lora_a.at(s.targets[1]).shape(), (mx::Shape{4, 5, 2}));
  EXPECT_EQ(s.lora_b.at(s.targets[1]).shape(), (mx::Shape{4, 2, 6}));
  EXPECT_EQ(s.lora_a.at(s.targets[0]).shape(), (mx::Shape{1024, 2}));

  // No layers leaves nothing to train, yet the new rank is still stored.
  s.init(w, config_of("Qwen3ForCausalLM", 0), 4, 1.0f, true);
  EXPECT_TRUE(s.targets.empty());
  EXPECT_TRUE(s.lora_a.empty());
  EXPECT_EQ(s.rank, 4);
}

}  // namespace
}  // namespace quon
