// Evaluation accounting: thread-local windows, relaxed-atomic published counts.
#include "win-tarvo-server/accounting/eval_accounting.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace quon {
namespace {

// Counts forced evaluations by reason, plus GPU and CPU qmm calls, between eval_token_begin and
// eval_token_end on one thread. Counting touches just the thread-local window and needs no
// synchronisation; publish then copies the totals into process-wide atomics, which the getters and
// the status text read. Threads share those atomics, so the latest to publish wins. The stores are
// relaxed and separate, so a reader may see values from two different tokens.
struct Window {
  bool on = false;
  int32_t cpu = 0;
  int32_t gpu = 0;
  int32_t cur[kEvalReasonCount] = {};
};
thread_local Window t_window;

std::atomic<int32_t> g_last[kEvalReasonCount];
std::atomic<int32_t> g_last_n{0};
std::atomic<int32_t> g_last_gpu{0};
std::atomic<int32_t> g_last_cpu{0};

// Leading decimal integer after optional white space and sign, saturated to 32 bits.
int32_t leading_int(const char* s) {
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  bool neg = false;
  if (*s == '+' || *s == '-') neg = (*s++ == '-');
  int64_t v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    v = v * 10 + (*s - '0');
    // Clamping at each digit keeps the next multiplication within 64 bits however long the text
    // is. "99999999999" gives 2147483647, and with a minus sign -2147483647.
    if (v > INT32_MAX) v = INT32_MAX;
  }
  return static_cast<int32_t>(neg ? -v : v);
}

int32_t cached_every() {
  static const int32_t every = [] {
    const char* env = std::getenv("QETA_EVAL_EVERY");
    // Unset or empty means 8, but text without a leading number, such as "abc", gives 0.
    int32_t v = (env != nullptr && *env != '\0') ? leading_int(env) : 8;
    std::fprintf(stderr, "[mlx-tarvo] eval_every=%d\n", v);
    return v;
  }();
  return every;
}

void publish(const Window& w) {
  int32_t n = 0;
  for (int i = 0; i < kEvalReasonCount; ++i) {
    g_last[i].store(w.cur[i], std::memory_order_relaxed);
    // The total covers the reasons alone; the gpu and cpu counts are not part of it.
    n += w.cur[i];
  }
  g_last_n.store(n, std::memory_order_relaxed);
  g_last_gpu.store(w.gpu, std::memory_order_relaxed);
  g_last_cpu.store(w.cpu, std::memory_order_relaxed);
}

uint32_t as_unsigned(const std::atomic<int32_t>& v) {
  return static_cast<uint32_t>(v.load(std::memory_order_relaxed));
}

}  // namespace

int32_t eval_every_effective() { return cached_every(); }

void eval_note(EvalReason reason) {
  // The enumerator is the array index, so the values must stay within 0 to kEvalReasonCount - 1.
  if (t_window.on) ++t_window.cur[static_cast<int32_t>(reason)];
}

void eval_qmm_gpu() {
  if (t_window.on) ++t_window.gpu;
}

void eval_qmm_cpu() {
  if (t_window.on) ++t_window.cpu;
}

void eval_token_begin() {
  Window& w = t_window;
  // Must come before the reset, which would wipe the counts of a token that was never ended.
  if (w.on) publish(w);
  w = Window{};
  w.on = true;
}

void eval_token_end() {
  Window& w = t_window;
  // Without an open window nothing is published, so a stray end leaves the previous token's
  // figures in place.
  if (w.on) publish(w);
  w.on = false;
}

int32_t eval_reason_last(int32_t reason) {
  if (reason < 0 || reason >= kEvalReasonCount) return 0;
  return g_last[reason].load(std::memory_order_relaxed);
}
int32_t eval_reason_last_calls() { return g_last_n.load(std::memory_order_relaxed); }
int32_t eval_reason_last_gpu() { return g_last_gpu.load(std::memory_order_relaxed); }
int32_t eval_reason_last_cpu() { return g_last_cpu.load(std::memory_order_relaxed); }

std::string eval_reason_status_fields() {
  // Keys are matched to counts by position and must follow the order of EvalReason.
  static const char* const kKeys[kEvalReasonCount] = {
      "qmm_realization", "hadamard",        "kv_mutation",  "gdn_state", "attention",
      "sampling",        "logits_readback", "debug_status", "other"};
  std::string out = ",\"eval_every\":" + std::to_string(eval_every_effective());
  // Loaded once, so the two fields below agree even if another thread publishes in between.
  std::string n = std::to_string(as_unsigned(g_last_n));
  out += ",\"eval_calls_per_token\":" + n;
  out += ",\"command_buffers_per_token\":" + n;
  out += ",\"eval_reason\":{";
  for (int i = 0; i < kEvalReasonCount; ++i) {
    if (i > 0) out += ',';
    out += '"';
    out += kKeys[i];
    out += "\":" + std::to_string(as_unsigned(g_last[i]));
  }
  out += '}';
  out += ",\"gpu_qmm\":" + std::to_string(as_unsigned(g_last_gpu));
  out += ",\"cpu_qmm\":" + std::to_string(as_unsigned(g_last_cpu));
  return out;
}

}  // namespace quon
