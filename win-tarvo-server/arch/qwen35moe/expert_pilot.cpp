// The prefetch-hint ring with its read-ahead callback, and the router-lookahead counters.
#include "win-tarvo-server/arch/qwen35moe/expert_pilot.h"

#include <atomic>
#include <memory>
#include <string>

#include "win-tarvo-server/arch/qwen35moe/expert_slabs.h"
#include "win-tarvo-server/foundation/os.h"
#include "win-tarvo-server/stream/moe/moe_config.h"

namespace quon::qwen35moe {
namespace {

constexpr const char* kProjections[] = {"gate_proj", "up_proj", "down_proj"};
constexpr const char* kSuffixes[] = {".weight", ".scales", ".biases"};

// The array's first element and its size in bytes once it is evaluated; null otherwise. The
// model thread may be evaluating the same array right now: the status is read first (it is
// published after the data), so an array still being evaluated counts as not evaluated.
const char* evaluated_bytes(const mx::array& a, size_t* bytes) {
  if (!a.is_available() || a.data_size() == 0) return nullptr;
  const void* data = a.raw_data();
  *bytes = a.size() * a.itemsize();
  return static_cast<const char*>(data);
}

// At exit the ring's destructor still delivers queued hints; the weight map may be gone by
// then, so the hints are cut off from it first.
std::atomic<PilotRing*> g_ring{nullptr};

struct PilotHolder {
  PilotRing ring{&pilot_prefetch_hint};
  ~PilotHolder() {
    g_ring.store(nullptr, std::memory_order_release);
    g_expert_weights.store(nullptr, std::memory_order_release);
  }
};

// Summarises at process exit what the streaming observed.
struct LookaWrapper {
  LookaheadStats stats;
  ~LookaWrapper() { stats.print_summary("pilot/LOOKA"); }
};

}  // namespace

PilotRing* expert_pilot() {
  if (!moe_async_config().pilot) return nullptr;
  static PilotHolder holder;
  g_ring.store(&holder.ring, std::memory_order_release);
  return &holder.ring;
}

void pilot_prefetch_hint(int32_t layer, int32_t expert) {
  const WeightMap* weights = g_expert_weights.load(std::memory_order_acquire);
  if (weights == nullptr) return;
  const std::string prefix = expert_prefix(layer);
  const std::string tag = expert_tag(expert);

  bool advised = false;
  for (const char* projection : kProjections) {
    for (const char* suffix : kSuffixes) {
      auto it = weights->find(prefix + projection + suffix + tag);
      if (it == weights->end()) continue;
      size_t bytes = 0;
      if (const char* data = evaluated_bytes(it->second, &bytes)) {
        os::advise_willneed(data, bytes);
        advised = true;
      }
    }
  }
  if (advised) return;

  for (const char* projection : kProjections) {
    for (const char* suffix : kSuffixes) {
      auto it = weights->find(prefix + projection + suffix);
      if (it == weights->end()) continue;
      const mx::array& stack = it->second;
      if (stack.ndim() < 1) continue;
      const int32_t experts = stack.shape(0);
      // An expert outside the stack would name bytes past its end.
      if (experts <= 0 || expert < 0 || expert >= experts) continue;
      size_t bytes = 0;
      const char* data = evaluated_bytes(stack, &bytes);
      if (data == nullptr) continue;
      const size_t per = bytes / static_cast<size_t>(experts);
      os::advise_willneed(data + static_cast<size_t>(expert) * per, per);
    }
  }
}

void drain_expert_pilot() {
  if (PilotRing* ring = g_ring.load(std::memory_order_acquire)) ring->drain();
}

LookaheadStats* expert_looka_stats() {
  if (!moe_async_config().lookahead) return nullptr;
  static LookaWrapper wrapper;
  return &wrapper.stats;
}

}  // namespace quon::qwen35moe
