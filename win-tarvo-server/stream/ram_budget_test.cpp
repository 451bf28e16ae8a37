// Tests of the RAM budget and load admission.
#include "win-tarvo-server/stream/ram_budget.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "testkit/scoped_env.h"
#include "win-tarvo-server/foundation/os.h"
#include "win-tarvo-server/model/model_config.h"

namespace quon {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

using Env = testkit::ScopedEnv;

// Checks the memory estimate, the plan derived from it and the verdict that admits or blocks a
// model load, against exact byte counts and log text. Memory injects machine figures for as long
// as the object lives, and Env does the same for environment variables, so the host's own values
// do not decide the results. The applied plan is state shared by the whole process, so the tests
// that publish one reset it before and after. The admission tests build a plan by hand, pass it to
// the check and hand the verdict to the enforcing call, whose stderr is captured.
struct Memory {
  Memory(uint64_t total, uint64_t avail) { os::set_memory_figures_for_test(total, avail); }
  ~Memory() { os::clear_memory_figures_for_test(); }
};

constexpr uint64_t kGiB = 1ULL << 30;

// A small unquantized model whose sizes can be worked out by hand: the head size is 2048 / 32 =
// 64, and the 8 key-value heads are a quarter of the 32 attention heads. Changing a number here
// changes the expected values of the estimate, log and admission tests.
ModelConfig dense_config() {
  ModelConfig c;
  c.arch = "LlamaForCausalLM";
  c.hidden_size = 2048;
  c.num_hidden_layers = 16;
  c.num_attention_heads = 32;
  c.num_key_value_heads = 8;
  c.intermediate_size = 8192;
  c.vocab_size = 32000;
  c.max_position_embeddings = 4096;
  return c;
}

TEST(RamBudget, EstimateAndBytesPerWeight) {
  ModelConfig c = dense_config();
  EXPECT_DOUBLE_EQ(mem_bytes_per_weight(c), 2.0);
  c.quant_bits = 4;
  c.quant_group_size = 64;
  // Four bits are half a byte, and each group of 64 weights adds 2 bytes, so 0.03125 more per
  // weight.
  EXPECT_DOUBLE_EQ(mem_bytes_per_weight(c), 0.5 + 2.0 / 64);
  // A group size of zero must not end in a division by zero; it gives the same result as a size of
  // 64.
  c.quant_group_size = 0;
  EXPECT_DOUBLE_EQ(mem_bytes_per_weight(c), 0.5 + 0.03125);
  c = dense_config();
  const MemoryEstimate e = estimate_memory(c, 4096, 0, false);
  // hd 64, q 2048: P = 2048 * ((3*8192 + 2*2048 + 2*64*8) * 16 + 2*32000).
  const uint64_t p = 2048ULL * ((3ULL * 8192 + 4096 + 1024) * 16 + 64000);
  // Unquantized weights take 2 bytes each: 1104150528 parameters make 2208301056 bytes.
  EXPECT_EQ(e.weight_bytes, p * 2);
  // Tokens times key-value heads times head size times layers times 4 bytes, which covers a key
  // and a value of 2 bytes each: 128 MiB here.
  EXPECT_EQ(e.kv_bytes, 4096ULL * 8 * 64 * 16 * 4);
  EXPECT_EQ(e.overhead_bytes, 536870912ULL);
  EXPECT_EQ(e.total_bytes, e.weight_bytes + e.kv_bytes + e.overhead_bytes);
  EXPECT_TRUE(e.fits);
  // Three entries against 16 configured layers: the count comes from the matching entries of the
  // list, not from num_hidden_layers.
  c.layer_types = {"linear_attention", "full_attention", "full_attention"};
  EXPECT_EQ(mem_full_attention_layers(c), 2);
}

TEST(RamBudget, AutotuneSwitchAndExplicitBudget) {
  detail::reset_applied_ram_budget_for_test();
  Env a("QETA_RAM_AUTOTUNE", nullptr);
  // With the switch unset, nothing is planned and nothing is published, so the getter must still
  // return null afterwards.
  EXPECT_EQ(apply_ram_budget(dense_config()), nullptr);
  EXPECT_EQ(applied_ram_budget(), nullptr);

  Env on("QETA_RAM_AUTOTUNE", "0");  // presence alone switches it on
  Env budget("QETA_RAM_BUDGET_GB", "24");
  CaptureStderr();
  const RamBudgetPlan* plan = apply_ram_budget(dense_config());
  const std::string err = GetCapturedStderr();
  ASSERT_NE(plan, nullptr);
  // The getter returns the very object that was applied, not an equal copy.
  EXPECT_EQ(plan, applied_ram_budget());
  // The setting counts decimal gigabytes, 10^9 bytes each, unlike the binary kGiB used for the
  // injected figures.
  EXPECT_EQ(plan->budget_bytes, 24000000000ULL);
  EXPECT_NE(err.find("[RAM 12.06] budget 24.0 GB (100% of 24.0 GB avail) | resident "),
            std::string::npos)
      << err;
  // A dense model: no experts, the default request of 8 is lowered to 1.
  EXPECT_EQ(plan->ecap, 1);
  EXPECT_TRUE(plan->ecap_lowered);
  // Without experts there is no working set to hold, so the host tier for attention state gets the
  // whole expert budget, as the next check shows.
  EXPECT_EQ(plan->working_set_bytes, 0u);
  EXPECT_EQ(plan->kv_host_tier_bytes, plan->expert_budget_bytes);
  EXPECT_NE(err.find("| experts 0.0 GB x 0 layers -> ecap 8->1 LOWERED | kv-host-tier "),
            std::string::npos)
      << err;
  // A plan left published would be seen by later tests in the same process.
  detail::reset_applied_ram_budget_for_test();
}

TEST(RamBudget, LowMemoryIsPlannedAsAnEightGigabyteBudget) {
  detail::reset_applied_ram_budget_for_test();
  // The 3 GB given as available is too little to plan with, so the expected log shows 9.1 GB
  // instead.
  Memory m(16 * kGiB, 3000000000ULL);
  Env on("QETA_RAM_AUTOTUNE", "");
  Env budget("QETA_RAM_BUDGET_GB", nullptr);
  CaptureStderr();
  const RamBudgetPlan* plan = apply_ram_budget(dense_config());
  const std::string err = GetCapturedStderr();
  ASSERT_NE(plan, nullptr);
  // One byte short of 8 GB through truncation: 8000000000 / 0.88 is 9090909090 whole bytes, and
  // 88% of that is 7999999999.2.
  EXPECT_EQ(plan->budget_bytes, 7999999999ULL);
  EXPECT_NE(err.find("(88% of 9.1 GB avail)"), std::string::npos) << err;
  detail::reset_applied_ram_budget_for_test();
}

TEST(RamBudget, ExpertCapRaisedOrKept) {
  RamBudgetInputs in;
  in.available_bytes = 100000000000ULL;
  in.resident_bytes = 10000000000ULL;
  // One step of the cap costs 10 MB in each of 10 layers, so 100 MB. All 64 experts need 6.4 GB,
  // far less than the 90 GB beyond the resident part, so the expert count and not memory limits
  // the raised cap.
  in.expert_bytes = 10000000;
  in.moe_layers = 10;
  in.num_experts = 64;
  in.requested_ecap = 8;
  in.cap_raise = true;
  RamBudgetPlan p = autotune_ram_budget(in);
  EXPECT_EQ(p.ecap, 64);
  EXPECT_TRUE(p.ecap_raised);
  EXPECT_NE(ram_budget_log(in, p).find("ecap 8->64 RAISED"), std::string::npos);
  // The same inputs without permission to raise: the requested 8 stays although there is room for
  // 64.
  in.cap_raise = false;
  p = autotune_ram_budget(in);
  EXPECT_EQ(p.ecap, 8);
  EXPECT_FALSE(p.ecap_raised);
  EXPECT_NE(ram_budget_log(in, p).find("ecap 8->8 kept"), std::string::npos);
}

TEST(RamBudget, KvSlotsOutOfRangeCountAsOne) {
  const ModelConfig c = dense_config();
  // The other slot counts are compared with the pool of one slot, so the test does not depend on
  // the pool's absolute size.
  const uint64_t one = ram_budget_inputs(c, 0, 1, 8, true).kv_pool_bytes;
  EXPECT_EQ(ram_budget_inputs(c, 0, 0, 8, true).kv_pool_bytes, one);
  // 17 is above the accepted range and falls back to one slot instead of being cut to the largest
  // accepted count.
  EXPECT_EQ(ram_budget_inputs(c, 0, 17, 8, true).kv_pool_bytes, one);
  EXPECT_EQ(ram_budget_inputs(c, 0, 4, 8, true).kv_pool_bytes, 4 * one);
}

TEST(RamBudget, PublishEcapOnlyOnce) {
  detail::reset_applied_ram_budget_for_test();
  CaptureStderr();
  // A cap of 0 is published as 1. The second call changes nothing and logs nothing, which the
  // exact match on a single line proves.
  publish_ecap_only(0);
  publish_ecap_only(12);
  EXPECT_EQ(GetCapturedStderr(), "[ram-budget] MoE-stream ecap published: 1\n");
  ASSERT_NE(applied_ram_budget(), nullptr);
  EXPECT_EQ(applied_ram_budget()->ecap, 1);
  // Publishing only a cap leaves the memory figures of the plan at zero.
  EXPECT_EQ(applied_ram_budget()->kv_host_tier_bytes, 0u);
  detail::reset_applied_ram_budget_for_test();
}

TEST(RamBudget, AdmissionContext) {
  ModelConfig c = dense_config();
  c.max_position_embeddings = 8192;
  // Without this cap the effective context is the model's own 8192, so the lower and the upper
  // bound coincide and each case below gives 8192.
  Env max_ctx("QETA_MAX_CONTEXT", nullptr);
  {
    Env v("QETA_ADMISSION_CTX", "100000");
    EXPECT_EQ(admission_context_tokens(c), 8192);  // clamped to the model's own context
  }
  {
    Env v("QETA_ADMISSION_CTX", "1000");
    EXPECT_EQ(admission_context_tokens(c), 8192);  // never below the effective context
  }
  Env v("QETA_ADMISSION_CTX", nullptr);
  EXPECT_EQ(admission_context_tokens(c), 8192);
}

// A declared length is served where its estimate fits 70 % of what is available, else the
// largest multiple of 256 that fits, never below 4096; QETA_MAX_CONTEXT set leaves it as given.
TEST(RamBudget, FittedContext) {
  ModelConfig c = dense_config();
  c.max_position_embeddings = 32768;
  const MemoryEstimate e = estimate_memory(c, 32768, 0, false);
  // Weights and overhead do not depend on the context length; only the attention state grows with
  // it.
  const uint64_t fixed = e.weight_bytes + e.overhead_bytes;
  // The attention state is linear in the tokens, so the division is exact: 8 * 64 * 16 * 4 = 32768
  // bytes per token.
  const uint64_t per_token = e.kv_bytes / 32768;
  // Available bytes whose 70 % holds the fixed part and `tokens` tokens' attention state.
  auto holding = [&](uint64_t tokens) {
    // The cast drops the fraction; the extra byte keeps 70% of the result from falling just short
    // of the wanted token count.
    return static_cast<uint64_t>(static_cast<double>(fixed + tokens * per_token) / 0.7) + 1;
  };
  struct Case {
    const char* max_context;
    int32_t declared;
    uint64_t available;
    int32_t want;
  };
  // Rounding goes down to whole blocks of 256: room for 5000 tokens holds 19 blocks, so 4864, and
  // 16384 + 255 is one token short of the 65th block.
  const Case cases[] = {
      {nullptr, 32768, 0, 32768},                    // unknown memory
      {nullptr, 32768, 100ULL << 30, 32768},         // plenty
      {nullptr, 32768, holding(32768), 32768},       // just enough
      {nullptr, 32768, holding(16384 + 255), 16384},  // rounded down to 256
      {nullptr, 32768, holding(5000), 4864},
      {nullptr, 32768, holding(100), 4096},  // never below the old default
      {nullptr, 32768, fixed / 2, 4096},     // not even the weights fit
      {nullptr, 4096, 1ULL << 20, 4096},
      {"8192", 8192, holding(100), 8192},  // a set cap is the user's choice
      {"", 32768, holding(16384 + 255), 16384},
  };
  for (const Case& k : cases) {
    // Built inside the loop so that each case's setting ends with its iteration.
    Env env("QETA_MAX_CONTEXT", k.max_context);
    c.max_position_embeddings = k.declared;
    EXPECT_EQ(fitted_context(c, k.available), k.want)
        << (k.max_context ? k.max_context : "unset") << " " << k.declared << " " << k.available;
  }
}

TEST(Admission, SystemReserves) {
  struct Case {
    // The reserves are 10% and 5% of the total, but at least 2 GiB and 1 GiB. The two meet at 20
    // GiB, hence the pair of rows one byte apart; at 32 GiB the shares win and are truncated. An
    // unknown total of 0 has no reserves.
    uint64_t total, assess, abort;
  } cases[] = {
      {0, 0, 0},
      {21474836479ULL, 2147483648ULL, 1073741824ULL},
      {21474836480ULL, 2147483648ULL, 1073741824ULL},
      {34359738368ULL, 3435973836ULL, 1717986918ULL},
  };
  for (const auto& c : cases) {
    const SystemMemoryThresholds t = system_memory_thresholds(c.total);
    EXPECT_EQ(t.assess_reserve, c.assess) << c.total;
    EXPECT_EQ(t.abort_reserve, c.abort) << c.total;
  }
}

// Admission lines for memory figures injected through the OS layer.
TEST(Admission, LinesForInjectedMemoryFigures) {
  struct Case {
    const char* what;
    uint64_t total, avail, budget, floor, weights, slack;
    std::string line;
    bool allowed;
  } cases[] = {
      {"fits", 64 * kGiB, 40 * kGiB, 30 * kGiB, 0, 8 * kGiB, 2 * kGiB,
       "[admission] resident ctx=4096 peak=10.00 GiB limit=30.00 GiB weights=8.00 GiB \u2014 "
       "measured resident floor fits budget and abort-reserve\n",
       true},
      {"tight", 16 * kGiB, 12 * kGiB, 20 * kGiB, 0, 9 * kGiB, 1 * kGiB,
       "[admission] resident ctx=4096 peak=10.00 GiB limit=11.00 GiB weights=9.00 GiB "
       "(assess-warn) \u2014 resident peak fits abort-reserve (assess-reserve warning: tight)\n",
       true},
      {"floor above weights", 64 * kGiB, 40 * kGiB, 30 * kGiB, 31 * kGiB, 1 * kGiB, 0,
       "[admission] BLOCKED ctx=4096 peak=31.00 GiB limit=30.00 GiB weights=1.00 GiB \u2014 "
       "resident peak exceeds budget/abort-reserve headroom; no unverified streaming discount\n",
       false},
      {"peak equal to limit", 64 * kGiB, 40 * kGiB, 10 * kGiB, 0, 10 * kGiB, 0,
       "[admission] BLOCKED ctx=4096 peak=10.00 GiB limit=10.00 GiB weights=10.00 GiB \u2014 "
       "resident peak exceeds budget/abort-reserve headroom; no unverified streaming discount\n",
       false},
      {"available within abort reserve", 16 * kGiB, 1 * kGiB, 10 * kGiB, 0, 1024, 0,
       "[admission] BLOCKED ctx=4096 peak=0.00 GiB limit=0.00 GiB weights=0.00 GiB \u2014 "
       "resident peak exceeds budget/abort-reserve headroom; no unverified streaming discount\n",
       false},
      {"nothing measured", 0, 0, 10 * kGiB, 0, 1 * kGiB, 0,
       "[admission] BLOCKED ctx=4096 peak=0.00 GiB limit=0.00 GiB weights=1.00 GiB \u2014 "
       "missing or inconsistent memory/weight measurement\n",
       false},
      {"total below available", 8 * kGiB, 9 * kGiB, 10 * kGiB, 0, 1 * kGiB, 0,
       "[admission] BLOCKED ctx=4096 peak=0.00 GiB limit=0.00 GiB weights=1.00 GiB \u2014 "
       "missing or inconsistent memory/weight measurement\n",
       false},
      {"overflow", 64 * kGiB, 40 * kGiB, 30 * kGiB, 0, UINT64_MAX, 1,
       "[admission] BLOCKED ctx=4096 peak=0.00 GiB limit=30.00 GiB weights=17179869184.00 GiB "
       "\u2014 weight plus working-set arithmetic overflow\n",
       false},
  };
  // The override must be unset, or the blocked cases would not throw; the two context variables
  // must be unset for the lines to say ctx=4096, the model's own length.
  Env force("QETA_FORCE_LOAD", nullptr);
  Env ctx("QETA_ADMISSION_CTX", nullptr);
  Env max_ctx("QETA_MAX_CONTEXT", nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The figures must be in place before the check runs, and they are cleared at the end of each
    // iteration.
    Memory m(c.total, c.avail);
    RamBudgetPlan plan;
    plan.budget_bytes = c.budget;
    plan.projected_peak_bytes = c.floor;
    plan.slack_bytes = c.slack;
    const AdmissionVerdict v = check_load_admission(dense_config(), plan, c.weights);
    EXPECT_EQ(v.allowed, c.allowed);
    EXPECT_EQ(v.mode, c.allowed ? AdmissionMode::resident : AdmissionMode::blocked);
    // Capture starts before the call that may throw and is read after the catch, so the line is
    // shown to be logged for blocked loads too.
    CaptureStderr();
    std::string error;
    try {
      enforce_load_admission(v);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(GetCapturedStderr(), c.line);
    // An allowed load leaves the text empty; a blocked one carries the verdict's reason behind a
    // fixed prefix.
    EXPECT_EQ(error, c.allowed ? "" : "[admission] BLOCKED: " + v.reason);
  }
}

TEST(Admission, ForceLoadOverridesUnlessZero) {
  // A default verdict is a blocked one, so only the reason has to be filled in.
  AdmissionVerdict v;
  v.reason = "r";
  {
    Env force("QETA_FORCE_LOAD", "0");
    CaptureStderr();
    EXPECT_THROW(enforce_load_admission(v), std::runtime_error);
    // The text is not needed, but the capture has to end: googletest allows one stderr capture at
    // a time, and another starts below.
    GetCapturedStderr();
  }
  Env force("QETA_FORCE_LOAD", "1");
  CaptureStderr();
  enforce_load_admission(v);
  EXPECT_NE(
      GetCapturedStderr().find("[admission] FORCE_LOAD override \u2014 proceeding despite block\n"),
      std::string::npos);
  // With the verdict now allowed, the stream-only line must come first in the output. Searching
  // backwards from position 0 matches only a prefix.
  v.allowed = true;
  v.mode = AdmissionMode::stream_only;
  CaptureStderr();
  enforce_load_admission(v);
  EXPECT_EQ(GetCapturedStderr().rfind("[admission] stream-only ctx=0", 0), 0u);
}

}  // namespace
}  // namespace quon
