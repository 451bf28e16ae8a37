// Tests of weight preparation under admission (resident, expert streaming, bounded startup),
// pinning at start-up and the byte size of a model's weight files, on small generated model
// directories.
#include "win-tarvo-server/stream/prepare_weights.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "win-tarvo-server/foundation/os.h"
#include "win-tarvo-server/model/testdata/tiny_model.h"
#include "win-tarvo-server/stream/ram_budget.h"

namespace quon {
namespace {

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

using Env = testkit::ScopedEnv;
using testdata::iota;
using testdata::TinyModel;

// Runs weight preparation on small generated checkpoints, with made-up memory figures so that
// budgets and limits come out as exact numbers. Memory holds those figures for one scope,
// tiny_state supplies a matching config, and the Prepare fixture installs an architecture lookup
// and clears the environment variables that would change the outcome. Results are read from the
// filled state, the exception text and the captured stderr. Pinning and the file inventory are
// tested without the fixture, and the cases that switch a streaming mode on run in child
// processes.
struct Memory {
  Memory(uint64_t total, uint64_t avail) { os::set_memory_figures_for_test(total, avail); }
  ~Memory() { os::clear_memory_figures_for_test(); }
};

constexpr uint64_t kGiB = 1ULL << 30;

// The memory estimate is worked out from this config and not from the files, so a test can
// describe a model of many gigabytes by raising a few fields while the directory stays tiny. The
// context of 4096 is the one that appears in the admission lines.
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
  // The lookup and the applied budget are process-wide, so each test starts by setting both; a
  // plan left by an earlier test would otherwise decide the limits of the next.
  void SetUp() override {
    set_arch_lookup([](const std::string& arch) {
      if (arch != "LlamaForCausalLM") throw std::runtime_error("unknown " + arch);
    });
    detail::reset_applied_ram_budget_for_test();
  }
  void TearDown() override { set_arch_lookup(nullptr); }
  // A null value unsets the variable, which differs from an empty one: the code under test often
  // asks only whether a variable is present.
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
  // The budget of 28.16 GiB is below the 32 - 3.2 = 28.8 GiB left by the reserve, so the budget
  // sets the limit here.
  EXPECT_EQ(st.allocation_limit_bytes, limit);
  EXPECT_NE(err.find("[admission] resident ctx=4096 peak=0.01 GiB limit=28.16 GiB weights=0.00 "
                     "GiB \u2014 measured resident floor fits budget and abort-reserve\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[allocation-guard] enforced tensor-buffer ceiling=" + std::to_string(limit) +
                     " bytes; cache disabled\n"),
            std::string::npos);
  EXPECT_NE(err.find("Materializing 6 tensors...\n"), std::string::npos);
  // The estimate is far below 70 % of the memory available, so nothing asks for confirmation.
  EXPECT_EQ(err.find("Large model detected"), std::string::npos);
}

// A checkpoint of 11 MB needs a little more than its bytes; the fixed allowances of a large
// model (3.7 GB) would refuse it whenever the machine has less free than that.
TEST_F(Prepare, SmallCheckpointIsNotHeldToTheAllowancesOfALargeOne) {
  testkit::TempDir d{"small-model"};
  // Elements are 4-byte floats, so dividing by 4 makes the tensor 11 MiB in size.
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
  // Here the reserve decides: 0.88 x 2 GiB would allow 1.76 GiB, but 2 - 1 leaves 1 GiB.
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
  // The two fixed allowances add up to 3.7 GB, and the parts that depend on the config come on
  // top.
  EXPECT_EQ(large.slack_bytes, 3700000000u + large.kv_pool_bytes + large.attn_scratch_bytes);
}

TEST_F(Prepare, Refusals) {
  TinyModel m;
  Memory mem(64 * kGiB, 32 * kGiB);
  {
    ModelLoadState st = tiny_state(m.path());
    st.config.arch = "Nope";
    EXPECT_THROW(prepare_model_weights(st), std::runtime_error);
    // Without a lookup even the arch name no longer matters; the error is the built-in one and not
    // the fixture's "unknown Nope".
    set_arch_lookup(nullptr);
    try {
      prepare_model_weights(st);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(),
                   "ArchRegistry: unknown arch 'Nope'; registered archs: (none \u2014 no arch "
                   "pack registered; check -force_load)");
    }
    // Puts back the lookup removed above. Without it the next load would stop at the architecture
    // check and never reach the inventory.
    SetUp();
  }
  testkit::TempDir empty;
  // The architecture is accepted this time, so the refusal comes from the directory holding no
  // weight files.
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
  // Being set is enough; the value may be empty.
  Env force("QETA_FORCE_RESIDENT", "");
  CaptureStderr();
  try {
    prepare_model_weights(st);
    FAIL();
  } catch (const std::runtime_error& e) {
    // The override gets past admission, but the limit is still 0 and the allocation guard refuses
    // it. Both refusals come before any weight is read, which is why the map is checked to be
    // empty at the end.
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
  // 983040 x 4096 elements of 4 bytes are exactly 15 GiB. With no layers the embedding is the only
  // large part of the estimate, while the files on disk remain those of the tiny model.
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

// No signal is sent: the load ends by an error, and the test checks that leaving by an exception
// also puts the default handling of Ctrl+C back.
TEST_F(Prepare, CancelledLoadRestoresTheInterruptHandler) {
  TinyModel m;
  Memory mem(64 * kGiB, 32 * kGiB);
  fs::remove(m.dir.path() / "model-00002-of-00002.safetensors");
  // The replacement still counts in the inventory with its 6 bytes, so the size check passes and
  // the failure comes later, when the shards are read.
  testkit::write_file(m.dir.path() / "model-00002-of-00002.safetensors", "broken");
  ModelLoadState st = tiny_state(m.path());
  CaptureStderr();
  EXPECT_THROW(prepare_model_weights(st), std::runtime_error);
  GetCapturedStderr();
  struct sigaction now {};
  // A null new action changes nothing and only reads the handler in force.
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(WireModel, ResolvesANameBeforePinning) {
  testkit::TempHome home;
  const fs::path dir = home.path() / ".lmstudio/models/org/Tiny-4bit";
  testkit::write_file(dir / "config.json", "{}");
  // Of the files written here only this one qualifies: "model.safetensors" has no dash after
  // "model", and "model-00001.bin" has another extension. Hence the single shard in the counts
  // below.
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
  // Locking memory can be refused by the system's limit for the user, so either outcome passes, as
  // long as exactly one shard was tried.
  const bool pinned = err.find(" GiB across 1 shards (0 failed)\n") != std::string::npos;
  const bool failed = err.find(" GiB across 0 shards (1 failed)\n") != std::string::npos;
  EXPECT_TRUE(pinned || failed) << err;
}

TEST(ResidentBytes, CountsEverySafetensorsFileOrAnswersZero) {
  testkit::TempDir d;
  testkit::write_file(d.path() / "model-1.safetensors", "abc");
  testkit::write_file(d.path() / "model-2.safetensors", "abcde");
  testkit::write_file(d.path() / "config.json", "{}");
  // The extension must match in case, so these 7 bytes stay out of the sums.
  testkit::write_file(d.path() / "upper.SAFETENSORS", "ignored");
  // 3 + 5 bytes; the next step adds 2 from a subdirectory and makes 10.
  EXPECT_EQ(resident_bytes_of(d.path().string()), 8u);
  testkit::write_file(d.path() / "sub/extra.safetensors", "12");
  EXPECT_EQ(resident_bytes_of(d.path().string()), 10u);
  fs::create_symlink(d.path() / "model-2.safetensors", d.path() / "link.safetensors");
  // The link counts with the size of its target, 5 bytes, although that file is already in the
  // sum: 10 + 5 = 15.
  EXPECT_EQ(resident_bytes_of(d.path().string()), 15u);
  // A broken link anywhere makes the inventory unknown.
  fs::create_symlink(d.path() / "gone", d.path() / "sub/broken");
  EXPECT_EQ(resident_bytes_of(d.path().string()), 0u);
  // A directory that does not exist answers 0 and does not throw.
  EXPECT_EQ(resident_bytes_of((d.path() / "no-such-dir").string()), 0u);
}

TEST(ResidentBytes, SumsSafetensorsRecursively) {
  testkit::TempDir d;
  testkit::write_file(d.path() / "a.safetensors", "12345");
  testkit::write_file(d.path() / "sub/b.safetensors", "123");
  testkit::write_file(d.path() / "c.bin", "1234567");
  // 5 bytes at the top and 3 in the subdirectory; the 7 bytes of "c.bin" are not weights.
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
  // In this style the child starts the test program afresh instead of continuing a copy of the
  // parent, so settings the parent has already read do not carry over.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The child reports through its exit code, as a failed expectation inside it would not reach the
// parent. _Exit runs no destructors and need not flush streams, so stderr is flushed first; the
// parent matches its text.
[[noreturn]] void child_exit(bool ok) {
  std::fflush(stderr);
  std::_Exit(ok ? 0 : 1);
}

TEST_F(PrepareFresh, ExpertStreaming) {
  auto run = [] {
    setenv("QETA_MOE_STREAM", "", 1);
    unsetenv("QETA_MOE_ECAP");
    testkit::TempDir d;
    // The two switch_mlp tensors are the expert keys, with one slice for each of the 2 experts in
    // their first dimension; the attention tensor is the resident part.
    mx::save_safetensors(d.path().string() + "/model.safetensors",
                         {{"model.layers.0.mlp.switch_mlp.up_proj.weight", iota({2, 4, 4})},
                          {"model.layers.0.mlp.switch_mlp.down_proj.weight", iota({2, 4, 4})},
                          {"model.layers.0.self_attn.q_proj.weight", iota({4, 4})}});
    os::set_memory_figures_for_test(64 * kGiB, 32 * kGiB);
    ModelLoadState st = tiny_state(d.path().string());
    st.config.num_experts = 2;
    st.config.moe_intermediate_size = 4;
    const bool took = try_prepare_moe_streaming(st);
    const RamBudgetPlan* plan = applied_ram_budget();
    // All three tensors must be in the map, but only the attention weight may hold data; an expert
    // tensor already available would mean the preload had read it. The published cap is 6, the
    // minimum given to the cap calculation.
    child_exit(took && !st.bounded_startup && st.weights.size() == 3 && plan && plan->ecap == 6 &&
               st.weights.at("model.layers.0.self_attn.q_proj.weight").is_available() &&
               !st.weights.at("model.layers.0.mlp.switch_mlp.up_proj.weight").is_available());
  };
  // The tensors are too small to show, so the peak is just the slack: 4,000,000,000 / 2^30 is
  // 3.73. The budget is 0.88 x 32 GiB.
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
    // Accepts any name, so the architecture check cannot be what ends the load.
    set_arch_lookup([](const std::string&) {});
    TinyModel m;
    os::set_memory_figures_for_test(64 * kGiB, 32 * kGiB);
    ModelLoadState st = tiny_state(m.path());
    try {
      prepare_model_weights(st);
    } catch (const std::exception& e) {
      // Printing the message together with the flag lets the parent check both with one pattern;
      // the flag is already set when the error is raised.
      std::fprintf(stderr, "error: %s (bounded=%d)\n", e.what(), st.bounded_startup);
    }
    child_exit(st.weights.empty());
  };
  // Bounded startup needs an architecture that streams from disk; this program installs no
  // streamed forwards.
  EXPECT_EXIT(run(nullptr), testing::ExitedWithCode(0),
              "layer-streaming \\(slower, SSD-backed\\)(.|\n)*error: bounded startup requires an "
              "explicit architecture streaming implementation \\(bounded=1\\)");
  // The MTP check comes before the streaming window is measured, so this message appears in place
  // of the one about the architecture.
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
    // 800000 x 4096 x 4 bytes are 12.21 GiB, and the 0.5 GiB allowance brings the estimate to the
    // 12.71 GiB expected in the log, against a threshold of 11.2 GiB.
    st.config.vocab_size = 800000;  // about 12.7 GiB: above 70 % of 16 GiB
    try {
      prepare_model_weights(st);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "error: %s (bounded=%d)\n", e.what(), st.bounded_startup);
    }
    // The load is expected to fail after choosing the bounded form, so success for the child means
    // that no weights were loaded.
    child_exit(st.weights.empty());
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0),
              "\\[auto\\] estimated 12.71 GiB > 70% of 16.00 GiB available -> stream-only "
              "mode\n(.|\n)*layer-streaming(.|\n)*\\(bounded=1\\)");
}

}  // namespace
}  // namespace quon
