// Memory arithmetic of a model load: the closed-form estimate, the RAM budget plan published
// process-wide, and the admission verdict that lets a load proceed or stops it.
#pragma once

#include <cstdint>
#include <string>

namespace quon {

struct ModelConfig;

struct MemoryEstimate {
  uint64_t weight_bytes = 0;
  uint64_t kv_bytes = 0;
  uint64_t overhead_bytes = 0;
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;
  bool fits = false;
};

struct RamBudgetInputs {
  uint64_t available_bytes = 0;
  double budget_fraction = 0.88;
  uint64_t resident_bytes = 0;
  uint64_t expert_bytes = 0;
  int32_t moe_layers = 0;
  int32_t num_experts = 0;
  int32_t requested_ecap = 0;
  bool cap_raise = false;
  uint64_t kv_pool_bytes = 0;
  uint64_t attn_scratch_bytes = 0;
};

struct RamBudgetPlan {
  uint64_t budget_bytes = 0;
  uint64_t overhead_bytes = 0;
  uint64_t page_cache_bytes = 0;
  uint64_t working_set_bytes = 0;
  uint64_t kv_pool_bytes = 0;
  uint64_t attn_scratch_bytes = 0;
  uint64_t slack_bytes = 0;
  uint64_t expert_budget_bytes = 0;
  int32_t ecap = 1;
  bool ecap_lowered = false;
  bool ecap_raised = false;
  uint64_t projected_peak_bytes = 0;
  uint64_t kv_host_tier_bytes = 0;
};

struct SystemMemoryThresholds {
  uint64_t assess_reserve = 0;
  uint64_t abort_reserve = 0;
};

struct ResidentLoadDecision {
  bool fits = false;
  bool assess_warn = false;
  uint64_t peak_bytes = 0;
  uint64_t limit_bytes = 0;
  std::string reason;
};

enum class AdmissionMode : uint32_t { resident = 0, stream_only = 1, blocked = 2 };

struct AdmissionVerdict {
  AdmissionMode mode = AdmissionMode::blocked;
  bool allowed = false;
  bool assess_warn = false;
  std::string reason;
  int32_t context_tokens = 0;
  uint64_t limit_bytes = 0;
  uint64_t peak_bytes = 0;
  uint64_t weight_bytes = 0;
};

double mem_bytes_per_weight(const ModelConfig& config);
double ram_budget_bytes_per_weight(const ModelConfig& config);
int32_t mem_full_attention_layers(const ModelConfig& config);
MemoryEstimate estimate_memory(const ModelConfig& config, int32_t context_tokens,
                               uint64_t available_bytes, bool larger_overhead);
int32_t admission_context_tokens(const ModelConfig& config);
// The context a load serves: the configuration's (declared) length, or, when QETA_MAX_CONTEXT is
// not set and the estimate at that length exceeds 70 % of `available_bytes` (the share past which
// a load streams), the largest multiple of 256 whose estimate fits, never below the 4096 served
// before lengths were fitted. 0 available bytes means unknown: the declared length.
int32_t fitted_context(const ModelConfig& config, uint64_t available_bytes);
RamBudgetInputs ram_budget_inputs(const ModelConfig& config, uint64_t available_bytes,
                                  int32_t kv_slots, int32_t requested_ecap, bool cap_raise);
RamBudgetPlan autotune_ram_budget(const RamBudgetInputs& inputs);
void autotune_choose_ecap(RamBudgetPlan& plan, const RamBudgetInputs& inputs,
                          uint64_t per_slot_bytes);
uint64_t ram_budget_env_bytes();
uint64_t measured_available_bytes();
// Null unless QETA_RAM_AUTOTUNE is present; otherwise computes, publishes and reports the plan.
const RamBudgetPlan* apply_ram_budget(const ModelConfig& config);
// Null until a plan was published. Written during a load and read afterwards without a lock.
const RamBudgetPlan* applied_ram_budget();
void publish_ecap_only(int32_t ecap);
std::string ram_budget_log(const RamBudgetInputs& inputs, const RamBudgetPlan& plan);
SystemMemoryThresholds system_memory_thresholds(uint64_t total_bytes);
ResidentLoadDecision resident_load_decision(uint64_t total, uint64_t available, uint64_t budget,
                                            uint64_t floor, uint64_t weights, uint64_t working_set);
AdmissionVerdict check_load_admission(const ModelConfig& config, const RamBudgetPlan& plan,
                                      uint64_t weight_bytes);
// Prints the verdict; throws "[admission] BLOCKED: <reason>" unless allowed or QETA_FORCE_LOAD.
void enforce_load_admission(const AdmissionVerdict& verdict);

namespace detail {
// Forgets the published plan (tests only: nothing in the server unpublishes).
void reset_applied_ram_budget_for_test();
}  // namespace detail

}  // namespace quon
