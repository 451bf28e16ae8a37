// Counting of forced evaluations per generated token, by reason, and the evaluation interval at
// layer boundaries that the health object reports.
#pragma once

#include <cstdint>
#include <string>

namespace quon {

enum class EvalReason : int32_t {
  qmm_realization = 0,
  hadamard = 1,
  kv_mutation = 2,
  gdn_state = 3,
  attention = 4,
  sampling = 5,
  logits_readback = 6,
  debug_status = 7,
  other = 8,
};
inline constexpr int kEvalReasonCount = 9;

// QETA_EVAL_EVERY (default 8), read once per process.
int32_t eval_every_effective();

// Hot-path counters: each is a thread-local test and increment; nothing is counted on a thread
// whose window is closed.
void eval_note(EvalReason reason);
void eval_qmm_gpu();
void eval_qmm_cpu();

// Opens (publishing an open window first) and closes the calling thread's per-token window.
void eval_token_begin();
void eval_token_end();

// The published counts of the last finished token.
int32_t eval_reason_last(int32_t reason);
int32_t eval_reason_last_calls();
int32_t eval_reason_last_gpu();
int32_t eval_reason_last_cpu();

// Members for the health object, starting with a comma and without braces around them.
std::string eval_reason_status_fields();

}  // namespace quon
