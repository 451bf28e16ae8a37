// RAM budget autotuning and load admission.
#include "win-tarvo-server/stream/ram_budget.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "win-tarvo-server/foundation/effective_context.h"
#include "win-tarvo-server/foundation/os.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/stream/stream_settings.h"

namespace quon {

namespace {

// Turns a model's configuration and the memory at hand into a load plan, then decides whether the
// load may go ahead. Closed-form estimates feed ram_budget_inputs, autotune_ram_budget splits the
// budget into slack, resident weights and expert cache, and apply_ram_budget stores the result in
// the process-wide g_plan. check_load_admission weighs a plan against freshly measured memory, and
// enforce_load_admission prints that verdict and throws on a block.
RamBudgetPlan g_plan;
// Tells a published plan from the default-constructed g_plan; until it is set, applied_ram_budget
// returns null.
bool g_published = false;

constexpr double kGiB = 1073741824.0;
constexpr uint64_t kFixedOverheadBytes = 1200000000ULL;
constexpr uint64_t kFixedPageCacheBytes = 2500000000ULL;

// Clamps at the maximum, so a huge sum cannot wrap to a small value and pass for a tiny model in
// autotune_ram_budget.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

uint64_t to_u64(double v) {
  // Written as a negation so that NaN also lands here, along with zero and negatives.
  if (!(v > 0)) return 0;
  // The literal rounds to 2^64 as a double. Casting a value that large to uint64_t is undefined,
  // hence the clamp before the cast.
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// Decimal gigabytes (1e9), unlike the admission line, which divides by kGiB.
std::string gb(uint64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1e9);
  return buf;
}

int32_t head_dim_of(const ModelConfig& c) {
  if (c.head_dim >= 1) return c.head_dim;
  if (c.num_attention_heads >= 1) return c.hidden_size / c.num_attention_heads;
  return 0;
}

}  // namespace

// Quantised weights cost their bits plus 2 bytes shared by each group: 4 bits in groups of 64 give
// 0.5 + 0.03125 = 0.53125. Without a group size the same 0.03125 is assumed; unquantised weights
// count 2 bytes.
double mem_bytes_per_weight(const ModelConfig& c) {
  if (c.quant_bits <= 0) return 2.0;
  return c.quant_bits * 0.125 + (c.quant_group_size >= 1 ? 2.0 / c.quant_group_size : 0.03125);
}

double ram_budget_bytes_per_weight(const ModelConfig& c) { return mem_bytes_per_weight(c); }

int32_t mem_full_attention_layers(const ModelConfig& c) {
  // Without a per-layer list every layer counts; with one, layers of other types add nothing to
  // the KV estimate.
  if (c.layer_types.empty()) return c.num_hidden_layers;
  return static_cast<int32_t>(
      std::count(c.layer_types.begin(), c.layer_types.end(), std::string("full_attention")));
}

MemoryEstimate estimate_memory(const ModelConfig& c, int32_t context_tokens,
                               uint64_t available_bytes, bool larger_overhead) {
  const int64_t hd = head_dim_of(c);
  const int64_t q = static_cast<int64_t>(c.num_attention_heads) * hd;
  // Three feed-forward matrices, the attention projections and two vocabulary tables, all sharing
  // the hidden_size factor. With hidden 8, intermediate 16, 2 heads of 4, 1 KV head, 1 layer and
  // vocabulary 10: 8 * ((48 + 16 + 8) * 1 + 20) = 736 weights. Experts have no term here;
  // ram_budget_inputs sizes them separately.
  const int64_t p =
      static_cast<int64_t>(c.hidden_size) *
      ((3LL * c.intermediate_size + 2 * q + 2 * hd * c.num_key_value_heads) * c.num_hidden_layers +
       2LL * c.vocab_size);
  MemoryEstimate e;
  e.weight_bytes = to_u64(static_cast<double>(p) * mem_bytes_per_weight(c));
  // Strictly linear in context_tokens, which fitted_context relies on when it takes the one-token
  // estimate as its slope.
  const int64_t kv = static_cast<int64_t>(context_tokens) * c.num_key_value_heads * hd *
                     mem_full_attention_layers(c) * 4;
  e.kv_bytes = kv > 0 ? static_cast<uint64_t>(kv) : 0;
  e.overhead_bytes = larger_overhead ? 671088640ULL : 536870912ULL;
  e.total_bytes = e.weight_bytes + e.kv_bytes + e.overhead_bytes;
  e.available_bytes = available_bytes;
  // Zero available bytes means unknown and counts as fitting.
  e.fits = available_bytes == 0 || available_bytes >= e.total_bytes;
  return e;
}

// QETA_ADMISSION_CTX can raise the context used for admission but not lower it, and a positive
// declared length bounds it. With 32768 declared and 8192 effective, 16384 gives 16384, 4096
// leaves 8192, and 100000 gives 32768.
int32_t admission_context_tokens(const ModelConfig& c) {
  const int32_t m = c.max_position_embeddings;
  const int32_t e = effective_max_context(m);
  const char* v_env = std::getenv("QETA_ADMISSION_CTX");
  if (v_env != nullptr && *v_env != '\0') {
    const int32_t v = std::atoi(v_env);
    if (v > 0) {
      const int32_t x = (m > 0 && v > m) ? m : v;
      return std::max(e, x);
    }
  }
  return e;
}

int32_t fitted_context(const ModelConfig& c, uint64_t available_bytes) {
  const int32_t declared = c.max_position_embeddings;
  const char* env = std::getenv("QETA_MAX_CONTEXT");
  const bool capped = env != nullptr && std::atoll(env) > 0;
  constexpr int32_t kFloor = 4096;
  // Returning for declared lengths up to the floor also keeps the clamp at the end valid, since
  // its lower bound must not exceed its upper one.
  if (capped || available_bytes == 0 || declared <= kFloor) return declared;
  const uint64_t budget = to_u64(static_cast<double>(available_bytes) * 0.7);
  const MemoryEstimate at_declared = estimate_memory(c, declared, 0, false);
  if (at_declared.total_bytes <= budget) return declared;
  const uint64_t fixed = at_declared.weight_bytes + at_declared.overhead_bytes;
  const uint64_t per_token = estimate_memory(c, 1, 0, false).kv_bytes;
  // Guards the division by per_token and the unsigned subtraction below.
  if (per_token == 0 || fixed >= budget) return kFloor;
  // Dividing and multiplying by 256 rounds down: 1e9 spare bytes at 100000 per token give 10000
  // tokens, served as 9984.
  const uint64_t fits = (budget - fixed) / per_token / 256 * 256;
  return static_cast<int32_t>(std::clamp<uint64_t>(fits, kFloor, static_cast<uint64_t>(declared)));
}

RamBudgetInputs ram_budget_inputs(const ModelConfig& c, uint64_t available_bytes, int32_t kv_slots,
                                  int32_t requested_ecap, bool cap_raise) {
  RamBudgetInputs in;
  in.available_bytes = available_bytes;
  in.budget_fraction = 0.88;
  in.requested_ecap = requested_ecap;
  in.cap_raise = cap_raise;
  const int32_t ctx = admission_context_tokens(c);
  const MemoryEstimate e = estimate_memory(c, ctx, 0, false);
  in.resident_bytes = e.weight_bytes;
  // A slot count outside 1 to 16, including the 0 that atoi yields for unparsable text, falls back
  // to one slot.
  const uint64_t slots = (kv_slots >= 1 && kv_slots <= 16) ? static_cast<uint64_t>(kv_slots) : 1;
  in.kv_pool_bytes = slots * e.kv_bytes;
  int64_t d = 0;
  if (c.head_dim > 0) {
    d = c.head_dim;
  } else if (c.num_attention_heads > 0) {
    d = c.hidden_size / c.num_attention_heads;
  }
  // For heads of 128, 32 heads and 4096 tokens this is 2 * 128 * 4096 * 32 * 4 = 134217728 bytes.
  const int64_t scratch =
      c.num_attention_heads > 0 ? 2 * d * static_cast<int64_t>(ctx) * c.num_attention_heads * 4 : 0;
  in.attn_scratch_bytes = scratch > 0 ? static_cast<uint64_t>(scratch) : 0;
  // For a model without experts these fields stay 0, which makes the per-slot cost 0 in
  // autotune_ram_budget.
  if (c.num_experts > 0 && c.moe_intermediate_size > 0) {
    in.expert_bytes =
        to_u64(3.0 * c.moe_intermediate_size * c.hidden_size * ram_budget_bytes_per_weight(c));
    in.moe_layers = c.num_hidden_layers;
    in.num_experts = c.num_experts;
  }
  return in;
}

// Picks the expert slots per layer; per_slot is the cost of one more slot in every MoE layer. A 10
// GB expert budget at 0.8 GB per slot fits 12: a request of 8 becomes 12 if raising is allowed and
// the model has that many experts, otherwise stays 8. If only 5 fit, the request drops to 5
// whatever cap_raise says.
void autotune_choose_ecap(RamBudgetPlan& plan, const RamBudgetInputs& in, uint64_t per_slot) {
  int32_t fit = 1;
  if (per_slot != 0 && plan.expert_budget_bytes != 0) {
    const uint64_t q = plan.expert_budget_bytes / per_slot;
    fit = q > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
              ? std::numeric_limits<int32_t>::max()
              : static_cast<int32_t>(q);
    // A budget smaller than one slot still gets one, so the projected peak can exceed the budget.
    if (fit <= 0) fit = 1;
  }
  const int32_t r = in.requested_ecap <= 0 ? 1 : in.requested_ecap;
  if (fit < r) {
    plan.ecap = fit;
    plan.ecap_lowered = true;
    return;
  }
  int32_t cap = fit;
  // More slots than experts would be useless, so raising stops there; a request above that count
  // is still kept by the max below.
  if (in.num_experts > 0) cap = std::min(cap, in.num_experts);
  if (in.cap_raise) {
    plan.ecap = std::max(r, cap);
    plan.ecap_raised = cap > r;
  } else {
    plan.ecap = r;
    plan.ecap_raised = false;
  }
}

RamBudgetPlan autotune_ram_budget(const RamBudgetInputs& in) {
  RamBudgetPlan p;
  p.budget_bytes = to_u64(static_cast<double>(in.available_bytes) * in.budget_fraction);
  p.overhead_bytes = kFixedOverheadBytes;
  p.page_cache_bytes = kFixedPageCacheBytes;
  // The fixed allowances are sized for models of gigabytes. A model cannot fill more page cache
  // or runtime overhead than its own bytes and its attention state, so a small one is not held
  // to them (an 11 MB checkpoint would otherwise need 3.5 GB free); both shrink in proportion.
  const uint64_t fixed = kFixedOverheadBytes + kFixedPageCacheBytes;
  const uint64_t usable =
      saturating_add(saturating_add(in.resident_bytes, in.kv_pool_bytes), in.attn_scratch_bytes);
  if (usable < fixed) {
    // Splits usable in the ratio 1.2 to 2.5: 370 MB gives 120 MB overhead and 250 MB page cache.
    // Taking the second by subtraction makes the two add up to usable exactly.
    p.overhead_bytes = static_cast<uint64_t>(static_cast<double>(usable) * kFixedOverheadBytes /
                                             static_cast<double>(fixed));
    p.page_cache_bytes = usable - p.overhead_bytes;
  }
  p.working_set_bytes = 64 * in.expert_bytes;
  p.kv_pool_bytes = in.kv_pool_bytes;
  p.attn_scratch_bytes = in.attn_scratch_bytes;
  p.slack_bytes = p.overhead_bytes + p.page_cache_bytes + p.working_set_bytes +
                  p.attn_scratch_bytes + p.kv_pool_bytes;
  const uint64_t need = p.slack_bytes + in.resident_bytes;
  // Compared first because the unsigned difference would wrap when the need exceeds the budget.
  p.expert_budget_bytes = p.budget_bytes > need ? p.budget_bytes - need : 0;
  p.ecap = 1;
  autotune_choose_ecap(p, in, in.expert_bytes * static_cast<uint64_t>(std::max(in.moe_layers, 0)));
  // Must follow autotune_choose_ecap, as it prices the chosen slots. If they take 6.4 GB of a 10
  // GB expert budget, the remaining 3.6 GB becomes the KV host tier.
  const uint64_t x = in.expert_bytes * static_cast<uint64_t>(std::max(in.moe_layers, 0)) *
                     static_cast<uint64_t>(std::max(p.ecap, 0));
  p.projected_peak_bytes = p.slack_bytes + in.resident_bytes + x;
  p.kv_host_tier_bytes = x < p.expert_budget_bytes ? p.expert_budget_bytes - x : 0;
  return p;
}

// Read in decimal gigabytes, so 12 means 12e9 bytes. Zero stands for unset, unparsable or
// non-positive, and makes apply_ram_budget measure instead.
uint64_t ram_budget_env_bytes() {
  const char* v = std::getenv("QETA_RAM_BUDGET_GB");
  if (v == nullptr || *v == '\0') return 0;
  const double g = std::atof(v);
  return g > 0 ? to_u64(g * 1e9) : 0;
}

uint64_t measured_available_bytes() { return os::available_ram_bytes(); }

const RamBudgetPlan* apply_ram_budget(const ModelConfig& config) {
  // Only presence counts: even an empty value or 0 turns autotuning on.
  if (std::getenv("QETA_RAM_AUTOTUNE") == nullptr) return nullptr;
  uint64_t available = ram_budget_env_bytes();
  // An explicit budget is used whole; a measured amount is cut to 88 %.
  double fraction = 1.0;
  if (available == 0) {
    available = measured_available_bytes();
    fraction = 0.88;
    // When 88 % of the measured memory is under 4 GB, the plan assumes enough available memory for
    // an 8 GB budget. check_load_admission measures again, so the real amount still limits the
    // load.
    if (static_cast<double>(available) * 0.88 < 4e9) available = to_u64(8e9 / 0.88);
  }
  int32_t kv_slots = 1;
  if (const char* s = std::getenv("QETA_KV_SLOTS")) kv_slots = std::atoi(s);
  const char* raise = std::getenv("QETA_CAP_RAISE");
  // Raising is on by default; only a value starting with 0 turns it off.
  const bool cap_raise = raise == nullptr || raise[0] != '0';
  RamBudgetInputs in =
      ram_budget_inputs(config, available, kv_slots, moe_stream_config().expert_cap, cap_raise);
  in.budget_fraction = fraction;
  // Replaces whatever was published before, and pointers handed out earlier then see the new
  // values.
  g_plan = autotune_ram_budget(in);
  g_published = true;
  std::fprintf(stderr, "%s\n", ram_budget_log(in, g_plan).c_str());
  return &g_plan;
}

const RamBudgetPlan* applied_ram_budget() { return g_published ? &g_plan : nullptr; }

void publish_ecap_only(int32_t ecap) {
  // A plan already published wins, so this cannot overwrite an autotuned one. Otherwise every
  // field but ecap keeps its default, including a zero budget, which resident_load_decision would
  // reject.
  if (g_published) return;
  g_plan = RamBudgetPlan{};
  g_plan.ecap = ecap <= 0 ? 1 : ecap;
  g_published = true;
  std::fprintf(stderr, "[ram-budget] MoE-stream ecap published: %d\n", g_plan.ecap);
}

std::string ram_budget_log(const RamBudgetInputs& in, const RamBudgetPlan& p) {
  std::string s =
      "[RAM 12.06] budget " + gb(p.budget_bytes) + " GB (" +
      std::to_string(static_cast<int>(in.budget_fraction * 100)) + "% of " +
      gb(in.available_bytes) + " GB avail) | resident " + gb(in.resident_bytes) + " GB | slack " +
      gb(p.slack_bytes) + " GB = overhead " + gb(p.overhead_bytes) + " + page-cache " +
      gb(p.page_cache_bytes) + " + working-set " + gb(p.working_set_bytes) + " + kv-pool " +
      gb(p.kv_pool_bytes) + " + attn-scratch " + gb(p.attn_scratch_bytes) + " | experts " +
      gb(in.expert_bytes) + " GB x " + std::to_string(in.moe_layers) + " layers -> ecap " +
      std::to_string(in.requested_ecap) + "->" + std::to_string(p.ecap);
  s += p.ecap_lowered ? " LOWERED" : (p.ecap_raised ? " RAISED" : " kept");
  s += " | kv-host-tier " + gb(p.kv_host_tier_bytes) + " GB";
  s += " | projected peak " + gb(p.projected_peak_bytes) + " GB";
  return s;
}

SystemMemoryThresholds system_memory_thresholds(uint64_t total) {
  if (total == 0) return {0, 0};
  // Below 20 GiB the reserves are fixed at 2 GiB and 1 GiB. At exactly 20 GiB a tenth and a
  // twentieth give the same values, so there is no jump.
  if (total < 21474836480ULL) return {2147483648ULL, 1073741824ULL};
  return {total / 10, total / 20};
}

// Example with 64 GiB total, 40 available and a budget of 35: the abort reserve is 3.2, so the
// limit is min(35, 36.8) = 35. A peak of 30 leaves 10, above the 6.4 assess reserve, and fits
// quietly; a peak of 34 leaves 6 and fits with a warning.
ResidentLoadDecision resident_load_decision(uint64_t total, uint64_t available, uint64_t budget,
                                            uint64_t floor, uint64_t weights,
                                            uint64_t working_set) {
  ResidentLoadDecision d;
  if (weights == 0 || budget == 0 || available == 0 || total == 0 || total < available) {
    d.reason = "missing or inconsistent memory/weight measurement";
    return d;
  }
  const SystemMemoryThresholds r = system_memory_thresholds(total);
  // If the reserve uses up all available memory the limit stays 0, and the strict comparison below
  // then refuses any peak.
  if (r.abort_reserve < available) d.limit_bytes = std::min(budget, available - r.abort_reserve);
  if (weights > std::numeric_limits<uint64_t>::max() - working_set) {
    d.reason = "weight plus working-set arithmetic overflow";
    return d;
  }
  // The floor is the plan's projected peak when called from check_load_admission, so a small
  // weight size cannot hide the planned expert cache.
  d.peak_bytes = std::max(weights + working_set, floor);
  d.fits = d.peak_bytes < d.limit_bytes;
  if (!d.fits) {
    d.reason =
        "resident peak exceeds budget/abort-reserve headroom; no unverified streaming discount";
    return d;
  }
  // Compared without the sum so that a huge reserve cannot wrap around.
  if (d.peak_bytes >= available || r.assess_reserve >= available - d.peak_bytes) {
    d.assess_warn = true;
    d.reason = "resident peak fits abort-reserve (assess-reserve warning: tight)";
  } else {
    d.reason = "measured resident floor fits budget and abort-reserve";
  }
  return d;
}

// The plan's slack serves as working set beside the caller's weight size. The mode set here is
// either resident or blocked.
AdmissionVerdict check_load_admission(const ModelConfig& config, const RamBudgetPlan& plan,
                                      uint64_t weight_bytes) {
  const ResidentLoadDecision d =
      resident_load_decision(os::total_ram_bytes(), measured_available_bytes(), plan.budget_bytes,
                             plan.projected_peak_bytes, weight_bytes, plan.slack_bytes);
  AdmissionVerdict v;
  v.mode = d.fits ? AdmissionMode::resident : AdmissionMode::blocked;
  v.allowed = d.fits;
  v.assess_warn = d.assess_warn;
  v.reason = d.reason;
  v.context_tokens = admission_context_tokens(config);
  v.limit_bytes = d.limit_bytes;
  v.peak_bytes = d.peak_bytes;
  v.weight_bytes = weight_bytes;
  return v;
}

void enforce_load_admission(const AdmissionVerdict& v) {
  const char* status = !v.allowed                             ? "BLOCKED"
                       : v.mode == AdmissionMode::stream_only ? "stream-only"
                                                              : "resident";
  // Printed before the throw, so a blocked load still leaves its figures on stderr.
  std::fprintf(stderr,
               "[admission] %s ctx=%d peak=%.2f GiB limit=%.2f GiB weights=%.2f GiB%s \u2014 %s\n",
               status, v.context_tokens, v.peak_bytes / kGiB, v.limit_bytes / kGiB,
               v.weight_bytes / kGiB, v.assess_warn ? " (assess-warn)" : "", v.reason.c_str());
  if (v.allowed) return;
  const char* force = std::getenv("QETA_FORCE_LOAD");
  // An empty value or one starting with 0 does not force the load.
  if (force != nullptr && *force != '\0' && force[0] != '0') {
    std::fprintf(stderr, "[admission] FORCE_LOAD override \u2014 proceeding despite block\n");
    return;
  }
  throw std::runtime_error("[admission] BLOCKED: " + v.reason);
}

namespace detail {
void reset_applied_ram_budget_for_test() {
  g_plan = RamBudgetPlan{};
  g_published = false;
}
}  // namespace detail

}  // namespace quon
