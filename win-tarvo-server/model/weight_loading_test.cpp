// Tests of weight loading (shards, sidecar, layout swap, aliases, progress, cancellation) and of
// weight preparation under admission, on small generated model directories.
#include "win-tarvo-server/model/weight_loading.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "win-tarvo-server/foundation/load_progress.h"
#include "win-tarvo-server/foundation/os.h"
#include "win-tarvo-server/foundation/ram_budget.h"
#include "win-tarvo-server/model/mtp_sidecar.h"
#include "win-tarvo-server/model/prepare_weights.h"

namespace quon {
namespace {

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

using Env = testkit::ScopedEnv;

std::vector<float> values(const mx::array& a) {
  mx::array f = mx::contiguous(mx::astype(a, mx::float32));
  f.eval();
  return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}

mx::array iota(std::initializer_list<int32_t> shape, float start = 0) {
  mx::Shape s(shape);
  size_t n = 1;
  for (int32_t d : shape) n *= static_cast<size_t>(d);
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
  return mx::array(v, s, mx::float32);
}

std::string progress(int done, int total, uint64_t bytes, uint64_t all) {
  const int pct = static_cast<int>(bytes * 100 / all);
  std::string bar = "\r  [" + std::string(pct * 30 / 100, '=');
  if (pct < 100) bar += ">" + std::string(30 - pct * 30 / 100 - 1, ' ');
  char tail[128];
  std::snprintf(tail, sizeof tail, "] %3d%% (shard %d/%d, %.1f/%.1f GiB)", pct, done, total,
                bytes / 1073741824.0, all / 1073741824.0);
  return bar + tail + (done == total ? "\n" : "");
}

// A sharded model: index, shards written out of order, an extra file, a sidecar.
struct TinyModel {
  testkit::TempDir dir{"tiny-model"};
  testkit::TempDir sidecars{"tiny-sidecar"};
  std::string path() const { return dir.path().string(); }

  TinyModel() {
    const std::string d = path();
    testkit::write_file(dir.path() / "config.json", R"({"architectures":["LlamaForCausalLM"]})");
    testkit::write_file(dir.path() / "model.safetensors.index.json", R"({"weight_map":{}})");
    mx::save_safetensors(
        d + "/model-00002-of-00002.safetensors",
        {{"model.layers.1.mlp.up_proj.weight", iota({2, 3}, 10)}, {"dup", iota({1}, 2)}});
    mx::save_safetensors(d + "/model-00001-of-00002.safetensors",
                         {{"model.language_model.embed_tokens.weight", iota({4, 2})},
                          {"model.layers.0.linear_attn.conv1d.weight", iota({8, 1, 4})},
                          {"model.layers.0.linear_attn.other.conv1d.weight", iota({8, 4, 1})},
                          {"dup", iota({1}, 1)}});
    mx::save_safetensors(d + "/extra.safetensors", {{"extra", iota({1})}});
  }
  void add_sidecar(const std::unordered_map<std::string, std::string>& meta) {
    const fs::path p = mtp_sidecar_path(path());
    fs::create_directories(p.parent_path());
    mx::save_safetensors(
        p.string(),
        {{"mtp.norm.weight", iota({4})},
         {"mtp.layers.0.input_layernorm.weight", mx::astype(iota({2}), mx::bfloat16)},
         {"mtp.layers.0.q_norm.weight", iota({1, 2})},
         {"mtp.fc.weight", iota({2})},
         {"dup", iota({1}, 3)}},
        meta);
  }
};

TEST(WeightLoading, ShardedDirectoryWithSidecar) {
  TinyModel m;
  Env root("QETA_MTP_SIDECAR_DIR", m.sidecars.path().c_str());
  Env mtp("QETA_MTP", "");
  Env no_mtp("QETA_NO_MTP", nullptr);
  m.add_sidecar({});
  const std::string s1 = m.path() + "/model-00001-of-00002.safetensors";
  const std::string s2 = m.path() + "/model-00002-of-00002.safetensors";
  const uint64_t z1 = fs::file_size(s1), z2 = fs::file_size(s2);

  CaptureStderr();
  WeightMap w = load_weights(m.path());
  const std::string err = GetCapturedStderr();
  char head[64];
  std::snprintf(head, sizeof head, "Loading 2 shards (%.2f GiB)...\n", (z1 + z2) / 1073741824.0);
  EXPECT_EQ(err, std::string(head) + progress(1, 2, z1, z1 + z2) +
                     progress(2, 2, z1 + z2, z1 + z2) +
                     "[mlx-tarvo] loaded MTP sidecar: " + mtp_sidecar_path(m.path()).string() +
                     " (5 tensors, norm_shift=applied)\n"
                     "[mlx-tarvo] linear_attn conv1d: transposed 1 HF (out,1,K) -> MLX (out,K,1)\n"
                     "[mlx-tarvo] normalize_keys: added 1 alias(es) for the "
                     "model.<submodel>.* layout\n");
  EXPECT_EQ(loaded_model_dir(), m.path());

  std::vector<std::string> names;
  for (const auto& [name, a] : w) names.push_back(name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dup", "language_model.model.embed_tokens.weight",
                                             "model.language_model.embed_tokens.weight",
                                             "model.layers.0.linear_attn.conv1d.weight",
                                             "model.layers.0.linear_attn.other.conv1d.weight",
                                             "model.layers.1.mlp.up_proj.weight", "mtp.fc.weight",
                                             "mtp.layers.0.input_layernorm.weight",
                                             "mtp.layers.0.q_norm.weight", "mtp.norm.weight"}));
  EXPECT_EQ(values(w.at("dup")), std::vector<float>{1});  // the shard that sorts first wins
  const mx::array& conv = w.at("model.layers.0.linear_attn.conv1d.weight");
  EXPECT_EQ(conv.shape(), (mx::Shape{8, 4, 1}));
  EXPECT_EQ(values(conv), values(iota({8, 4, 1})));
  EXPECT_EQ(w.at("model.layers.0.linear_attn.other.conv1d.weight").shape(), (mx::Shape{8, 4, 1}));
  EXPECT_EQ(w.at("language_model.model.embed_tokens.weight").id(),
            w.at("model.language_model.embed_tokens.weight").id());
  EXPECT_EQ(values(w.at("mtp.norm.weight")), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(w.at("mtp.layers.0.input_layernorm.weight").dtype(), mx::bfloat16);
  EXPECT_EQ(values(w.at("mtp.layers.0.input_layernorm.weight")), (std::vector<float>{1, 2}));
  EXPECT_EQ(values(w.at("mtp.layers.0.q_norm.weight")), (std::vector<float>{0, 1}));  // rank 2
  EXPECT_EQ(values(w.at("mtp.fc.weight")), (std::vector<float>{0, 1}));
}

TEST(WeightLoading, SidecarSwitchesAndPreAppliedShift) {
  TinyModel m;
  Env root("QETA_MTP_SIDECAR_DIR", m.sidecars.path().c_str());
  m.add_sidecar({{"norm_shift", "applied"}});
  {
    Env mtp("QETA_MTP", nullptr);
    CaptureStderr();
    EXPECT_EQ(load_weights(m.path()).count("mtp.fc.weight"), 0u);
    GetCapturedStderr();
  }
  {
    Env mtp("QETA_MTP", "1");
    Env no("QETA_NO_MTP", "");
    CaptureStderr();
    EXPECT_EQ(load_weights(m.path()).count("mtp.fc.weight"), 0u);
    GetCapturedStderr();
  }
  Env mtp("QETA_MTP", "1");
  Env no("QETA_NO_MTP", nullptr);
  CaptureStderr();
  WeightMap w = load_weights(m.path());
  EXPECT_NE(GetCapturedStderr().find("(5 tensors, norm_shift=pre-applied)\n"), std::string::npos);
  EXPECT_EQ(values(w.at("mtp.norm.weight")), (std::vector<float>{0, 1, 2, 3}));
}

TEST(WeightLoading, SingleFileAndFallbacks) {
  testkit::TempDir d;
  const std::string dir = d.path().string();
  mx::save_safetensors(dir + "/model.safetensors", {{"a", iota({2})}});
  CaptureStderr();
  EXPECT_EQ(load_weights(dir).size(), 1u);
  EXPECT_EQ(GetCapturedStderr(), "");  // no shard line, no progress
  // The index without any "model-" shard falls back to model.safetensors.
  testkit::write_file(d.path() / "model.safetensors.index.json", "{}");
  mx::save_safetensors(dir + "/other.safetensors", {{"b", iota({2})}});
  EXPECT_EQ(load_weights(dir).count("a"), 1u);
  // A shard without the index is not looked for.
  testkit::TempDir e;
  mx::save_safetensors(e.path().string() + "/model-00001-of-00002.safetensors", {{"a", iota({1})}});
  EXPECT_THROW(load_weights(e.path().string()), std::runtime_error);
}

TEST(WeightLoading, CtrlCBeforeTheFirstShard) {
  TinyModel m;
  install_load_cancel_handler();
  std::raise(SIGINT);
  CaptureStderr();
  try {
    load_weights(m.path());
    ADD_FAILURE() << "loaded despite Ctrl+C";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "load cancelled by user (Ctrl+C)");
  }
  EXPECT_EQ(GetCapturedStderr().find("\r  ["), std::string::npos);  // no shard was read
  restore_default_signal_handler();
  g_load_cancelled = false;
}

TEST(WeightLoading, PreloadBatches) {
  struct Case {
    int entries;
    std::string progress;
  } cases[] = {
      {63, ""}, {64, "\r  materializing: 64/64 tensors"}, {65, "\r  materializing: 64/65 tensors"}};
  for (const auto& c : cases) {
    WeightMap w;
    for (int i = 0; i < c.entries; ++i) w.emplace("t" + std::to_string(i), iota({2}));
    CaptureStderr();
    preload_weights(w);
    const std::string err = GetCapturedStderr();
    const std::string head = "Materializing " + std::to_string(c.entries) + " tensors...\n";
    EXPECT_EQ(err.substr(0, head.size() + c.progress.size()), head + c.progress);
    const std::string tail = "\r  materialized " + std::to_string(c.entries) + "/" +
                             std::to_string(c.entries) + " tensors in ";
    const size_t at = err.rfind(tail);
    ASSERT_NE(at, std::string::npos) << err;
    const std::string secs = err.substr(at + tail.size());
    EXPECT_TRUE(secs.size() >= 5 && secs.find('.') != std::string::npos &&
                secs.compare(secs.size() - 2, 2, "s\n") == 0)
        << err;
    for (const auto& [n, a] : w) EXPECT_TRUE(a.is_available());
  }
  Env off("QETA_NO_PRELOAD", "");
  WeightMap w{{"x", mx::astype(iota({1}), mx::float16)}};
  CaptureStderr();
  preload_weights(w);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_FALSE(w.at("x").is_available());
}

// --- preparation ---

struct Memory {
  Memory(uint64_t total, uint64_t avail) { os::set_memory_figures_for_test(total, avail); }
  ~Memory() { os::clear_memory_figures_for_test(); }
};

constexpr uint64_t kGiB = 1ULL << 30;

ModelLoadState tiny_state(const std::string& dir) {
  ModelLoadState st;
  st.model_dir = dir;
  st.config.arch = "LlamaForCausalLM";
  st.config.hidden_size = 64;
  st.config.num_hidden_layers = 2;
  st.config.num_attention_heads = 4;
  st.config.num_key_value_heads = 4;
  st.config.intermediate_size = 128;
  st.config.vocab_size = 100;
  st.config.max_position_embeddings = 4096;
  return st;
}

class Prepare : public testing::Test {
 protected:
  void SetUp() override {
    set_arch_lookup([](const std::string& arch) {
      if (arch != "LlamaForCausalLM") throw std::runtime_error("unknown " + arch);
    });
    detail::reset_applied_ram_budget_for_test();
  }
  void TearDown() override { set_arch_lookup(nullptr); }
  Env autotune_{"QETA_RAM_AUTOTUNE", nullptr};
  Env force_{"QETA_FORCE_RESIDENT", nullptr};
  Env hard_{"QETA_HARD_MEMORY_BYTES", nullptr};
  Env ctx_{"QETA_ADMISSION_CTX", nullptr};
  Env max_ctx_{"QETA_MAX_CONTEXT", nullptr};
  Env mtp_{"QETA_MTP", nullptr};
};

TEST_F(Prepare, ResidentLoad) {
  TinyModel m;
  Memory mem(64 * kGiB, 32 * kGiB);
  ModelLoadState st = tiny_state(m.path());
  CaptureStderr();
  prepare_model_weights(st);
  const std::string err = GetCapturedStderr();
  EXPECT_FALSE(st.bounded_startup);
  EXPECT_EQ(st.weights.size(), 6u);
  // Budget 0.88 x 32 GiB; the abort reserve of a 64 GiB machine is 3.2 GiB.
  const uint64_t limit =
      std::min<uint64_t>(static_cast<uint64_t>(32 * kGiB * 0.88), 32 * kGiB - 64 * kGiB / 20);
  EXPECT_EQ(st.allocation_limit_bytes, limit);
  EXPECT_NE(err.find("[admission] resident ctx=4096 peak=0.01 GiB limit=28.16 GiB weights=0.00 "
                     "GiB \u2014 measured resident floor fits budget and abort-reserve\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[allocation-guard] enforced tensor-buffer ceiling=" + std::to_string(limit) +
                     " bytes; cache disabled\n"),
            std::string::npos);
  EXPECT_NE(err.find("Materializing 6 tensors...\n"), std::string::npos);
  EXPECT_EQ(err.find("Large model detected"), std::string::npos);
}

// A checkpoint of 11 MB needs a little more than its bytes; the fixed allowances of a large
// model (3.7 GB) would refuse it whenever the machine has less free than that.
TEST_F(Prepare, SmallCheckpointIsNotHeldToTheAllowancesOfALargeOne) {
  testkit::TempDir d{"small-model"};
  mx::save_safetensors(d.path().string() + "/model.safetensors",
                       {{"model.embed_tokens.weight", mx::zeros({11 * 1024 * 1024 / 4})}});
  // A 16 GiB machine with 2 GiB available: its 1 GiB abort reserve leaves the load 1 GiB.
  Memory mem(16 * kGiB, 2 * kGiB);
  ModelLoadState st = tiny_state(d.path().string());
  const RamBudgetPlan plan =
      autotune_ram_budget(ram_budget_inputs(st.config, 2 * kGiB, 1, 1, false));
  EXPECT_LT(plan.slack_bytes, 64ull << 20);
  CaptureStderr();
  prepare_model_weights(st);
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(st.allocation_limit_bytes, kGiB);
  EXPECT_NE(err.find("[admission] resident ctx=4096 peak=0.02 GiB limit=1.00 GiB weights=0.01 GiB"),
            std::string::npos)
      << err;
  EXPECT_EQ(st.weights.size(), 1u);
  // A model larger than the allowances keeps them whole.
  ModelConfig big = st.config;
  big.hidden_size = 4096;
  big.num_hidden_layers = 32;
  big.intermediate_size = 14336;
  big.vocab_size = 128256;
  const RamBudgetPlan large = autotune_ram_budget(ram_budget_inputs(big, 64 * kGiB, 1, 1, false));
  EXPECT_EQ(large.overhead_bytes, 1200000000u);
  EXPECT_EQ(large.page_cache_bytes, 2500000000u);
  EXPECT_EQ(large.slack_bytes, 3700000000u + large.kv_pool_bytes + large.attn_scratch_bytes);
}

TEST_F(Prepare, Refusals) {
  TinyModel m;
  Memory mem(64 * kGiB, 32 * kGiB);
  {
    ModelLoadState st = tiny_state(m.path());
    st.config.arch = "Nope";
    EXPECT_THROW(prepare_model_weights(st), std::runtime_error);
    set_arch_lookup(nullptr);
    try {
      prepare_model_weights(st);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(),
                   "ArchRegistry: unknown arch 'Nope'; registered archs: (none \u2014 no arch "
                   "pack registered; check -force_load)");
    }
    SetUp();
  }
  testkit::TempDir empty;
  ModelLoadState st = tiny_state(empty.path().string());
  try {
    prepare_model_weights(st);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "weight inventory is empty or unreadable");
  }
}

TEST_F(Prepare, BlockedAndForcedResident) {
  TinyModel m;
  Memory mem(16 * kGiB, kGiB);  // at the abort reserve: limit 0
  ModelLoadState st = tiny_state(m.path());
  CaptureStderr();
  try {
    prepare_model_weights(st);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("[admission] BLOCKED: resident peak exceeds", 0), 0u);
  }
  EXPECT_NE(GetCapturedStderr().find("[admission] BLOCKED ctx=4096"), std::string::npos);
  Env force("QETA_FORCE_RESIDENT", "");
  CaptureStderr();
  try {
    prepare_model_weights(st);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "strict MLX allocator required before loading weights");
  }
  const std::string err = GetCapturedStderr();
  EXPECT_NE(
      err.find("[admission] FORCE_RESIDENT: overriding block (peak=0.01 GiB > limit=0.00 GiB)\n"),
      std::string::npos)
      << err;
  EXPECT_EQ(err.find("[admission] BLOCKED"), std::string::npos);
  EXPECT_TRUE(st.weights.empty());
}

TEST_F(Prepare, ConfirmationRefusesAModelThatCannotFit) {
  TinyModel m;
  Memory mem(64 * kGiB, 16 * kGiB);
  ModelLoadState st = tiny_state(m.path());
  // 15 GiB of weights plus the 0.5 GiB allowance: above 70 % and above 16 - 1 GiB.
  st.config.num_hidden_layers = 0;
  st.config.hidden_size = 4096;
  st.config.vocab_size = 983040;
  CaptureStderr();
  try {
    prepare_model_weights(st);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "load cancelled by user");
  }
  EXPECT_NE(GetCapturedStderr().find("--- Large model detected ---"), std::string::npos);
}

TEST_F(Prepare, CancelledLoadRestoresTheInterruptHandler) {
  TinyModel m;
  Memory mem(64 * kGiB, 32 * kGiB);
  fs::remove(m.dir.path() / "model-00002-of-00002.safetensors");
  testkit::write_file(m.dir.path() / "model-00002-of-00002.safetensors", "broken");
  ModelLoadState st = tiny_state(m.path());
  CaptureStderr();
  EXPECT_THROW(prepare_model_weights(st), std::runtime_error);
  GetCapturedStderr();
  struct sigaction now {};
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(WireModel, ResolvesANameBeforePinning) {
  testkit::TempHome home;
  const fs::path dir = home.path() / ".lmstudio/models/org/Tiny-4bit";
  testkit::write_file(dir / "config.json", "{}");
  mx::save_safetensors((dir / "model-00001-of-00001.safetensors").string(), {{"a", iota({4})}});
  mx::save_safetensors((dir / "model.safetensors").string(), {{"a", iota({4})}});
  testkit::write_file(dir / "model-00001.bin", "x");
  {
    Env off("QETA_WIRE_MODEL", nullptr);
    CaptureStderr();
    wire_model_if_requested("org/Tiny-4bit");
    EXPECT_EQ(GetCapturedStderr(), "");
  }
  Env on("QETA_WIRE_MODEL", "");
  CaptureStderr();
  wire_model_if_requested("org/Tiny-4bit");
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(err.rfind("[wire-model] pinned ", 0), 0u);
  const bool pinned = err.find(" GiB across 1 shards (0 failed)\n") != std::string::npos;
  const bool failed = err.find(" GiB across 0 shards (1 failed)\n") != std::string::npos;
  EXPECT_TRUE(pinned || failed) << err;
}

TEST(ResidentBytes, SumsSafetensorsRecursively) {
  testkit::TempDir d;
  testkit::write_file(d.path() / "a.safetensors", "12345");
  testkit::write_file(d.path() / "sub/b.safetensors", "123");
  testkit::write_file(d.path() / "c.bin", "1234567");
  EXPECT_EQ(resident_bytes_of(d.path().string()), 8u);
  EXPECT_EQ(resident_bytes_of("/no/such/dir"), 0u);
}

}  // namespace
}  // namespace quon

// The streaming settings are read once per process, so these run in a fresh child process each.
namespace quon {
namespace {

class PrepareFresh : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

[[noreturn]] void child_exit(bool ok) {
  std::fflush(stderr);
  std::_Exit(ok ? 0 : 1);
}

TEST_F(PrepareFresh, ExpertStreaming) {
  auto run = [] {
    setenv("QETA_MOE_STREAM", "", 1);
    unsetenv("QETA_MOE_ECAP");
    testkit::TempDir d;
    mx::save_safetensors(d.path().string() + "/model.safetensors",
                         {{"model.layers.0.mlp.experts.0.up_proj.weight", iota({4, 4})},
                          {"model.layers.0.mlp.experts.1.up_proj.weight", iota({4, 4})},
                          {"model.layers.0.self_attn.q_proj.weight", iota({4, 4})}});
    os::set_memory_figures_for_test(64 * kGiB, 32 * kGiB);
    ModelLoadState st = tiny_state(d.path().string());
    st.config.num_experts = 2;
    st.config.moe_intermediate_size = 4;
    const bool took = try_prepare_moe_streaming(st);
    const RamBudgetPlan* plan = applied_ram_budget();
    child_exit(took && !st.bounded_startup && st.weights.size() == 3 && plan && plan->ecap == 6 &&
               st.weights.at("model.layers.0.self_attn.q_proj.weight").is_available() &&
               !st.weights.at("model.layers.0.mlp.experts.0.up_proj.weight").is_available());
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0),
              "\\[moe-stream\\] 0.00 GiB resident \\+ 0.00 GiB expert \\(2 keys\\)\n"
              "\\[moe-stream\\] auto_ecap=6 \\(user-requested ecap \\(clamped to safe range\\)\\)\n"
              "\\[ram-budget\\] MoE-stream ecap published: 6\n"
              "\\[moe-stream\\] plan: resident=0.00 GiB \\+ ecap=6 x 0.00 MiB \\+ slack=4.0 GiB "
              "-> peak=3.73 GiB \\(budget=28.16 GiB\\)\n"
              "\\[admission\\] resident ctx=4096 peak=3.73 GiB limit=28.16 GiB weights=0.00 GiB");
}

TEST_F(PrepareFresh, StreamingModeOnStartsBounded) {
  auto run = [](const char* mtp) {
    setenv("QETA_WEIGHT_STREAM", "On", 1);
    if (mtp) setenv("QETA_MTP", mtp, 1);
    set_arch_lookup([](const std::string&) {});
    TinyModel m;
    os::set_memory_figures_for_test(64 * kGiB, 32 * kGiB);
    ModelLoadState st = tiny_state(m.path());
    try {
      prepare_model_weights(st);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "error: %s (bounded=%d)\n", e.what(), st.bounded_startup);
    }
    child_exit(st.weights.empty());
  };
  // Bounded startup needs an architecture that streams from disk; this program installs no
  // streamed forwards.
  EXPECT_EXIT(run(nullptr), testing::ExitedWithCode(0),
              "layer-streaming \\(slower, SSD-backed\\)(.|\n)*error: bounded startup requires an "
              "explicit architecture streaming implementation \\(bounded=1\\)");
  EXPECT_EXIT(run("1"), testing::ExitedWithCode(0),
              "error: MTP sidecar unsupported with bounded startup \\(bounded=1\\)");
}

TEST_F(PrepareFresh, AutoModeStreamsWhatDoesNotFit) {
  auto run = [] {
    setenv("QETA_WEIGHT_STREAM", "auto", 1);
    set_arch_lookup([](const std::string&) {});
    TinyModel m;
    os::set_memory_figures_for_test(64 * kGiB, 16 * kGiB);
    ModelLoadState st = tiny_state(m.path());
    st.config.num_hidden_layers = 0;
    st.config.hidden_size = 4096;
    st.config.vocab_size = 800000;  // about 12.7 GiB: above 70 % of 16 GiB
    try {
      prepare_model_weights(st);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "error: %s (bounded=%d)\n", e.what(), st.bounded_startup);
    }
    child_exit(st.weights.empty());
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0),
              "\\[auto\\] estimated 12.71 GiB > 70% of 16.00 GiB available -> stream-only "
              "mode\n(.|\n)*layer-streaming(.|\n)*\\(bounded=1\\)");
}

}  // namespace
}  // namespace quon
