#include "win-tarvo-server/arch/qwen35/seq_state.h"

#include <stdexcept>

#include "win-tarvo-server/generate/arch_flags.h"

namespace quon::qwen35 {

std::unordered_map<uint64_t, SeqState> g_seqs;

std::unordered_map<uint64_t, SeqState>& seq_state_map() { return g_seqs; }

SeqState& active_seq_state() { return seq_state_map()[arch_active_seq()]; }

void prepare_active_seq(SeqState& state, const ModelConfig& config) {
  if (arch_reset_flag()) {
    // Swapped out rather than cleared so the storage goes too.
    std::vector<LayerCache>().swap(state.caches);
    state.offset = 0;
    arch_reset_flag() = false;
  }
  const int32_t n = config.num_hidden_layers;
  if (static_cast<int32_t>(state.caches.size()) == n) return;
  if (n < 0) throw std::length_error("qwen35: negative num_hidden_layers");
  // No record survives: a cache sized for another layer count belongs to another model.
  state.caches.assign(static_cast<size_t>(n), LayerCache{});
}

namespace {

uint64_t held_bytes(const std::vector<LayerCache>& caches) {
  uint64_t total = 0;
  for (const LayerCache& c : caches) {
    for (const auto* field : {&c.conv_state, &c.recurrent_state, &c.keys, &c.values}) {
      if (*field) total += (*field)->nbytes();
    }
  }
  return total;
}

}  // namespace

std::shared_ptr<ArchCacheSnapshot> save_seq_snapshot() {
  const SeqState& state = active_seq_state();
  auto snap = std::make_shared<LayerCacheSnap>();
  snap->caches = state.caches;
  snap->offset = state.offset;
  snap->bytes = held_bytes(snap->caches);
  return snap;
}

void restore_seq_snapshot(const std::shared_ptr<ArchCacheSnapshot>& snapshot) {
  // A snapshot kept across a reload to another family has another layout; reading it as ours
  // would hand the layers foreign arrays.
  const auto* snap = dynamic_cast<const LayerCacheSnap*>(snapshot.get());
  if (snap == nullptr) {
    throw std::runtime_error("qwen35: cannot restore a snapshot of another model");
  }
  SeqState& state = active_seq_state();
  state.caches = snap->caches;
  state.offset = snap->offset;
}

void register_forward_snapshot_once() {
  if (arch_has_snapshot_fns()) return;
  arch_register_snapshot_fns(&save_seq_snapshot,
                             [](std::shared_ptr<ArchCacheSnapshot> s) { restore_seq_snapshot(s); });
}

}  // namespace quon::qwen35
