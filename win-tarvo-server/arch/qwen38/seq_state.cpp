/*
 * Holds the layer caches and next position of each sequence id in one map, and copies them out to
 * snapshots and back. Saving and restoring work on the id arch_active_seq() gives at the time of
 * the call, so it must be set first. A model load empties the states and makes the next
 * register_forward_snapshot_once install the pair again.
 */
#include "win-tarvo-server/arch/qwen38/seq_state.h"

#include <stdexcept>

#include "win-tarvo-server/generate/arch_flags.h"

namespace quon::qwen38 {
namespace {

bool g_pair_installed = false;

// Unset arrays add nothing; float32 keys of shape 1x2x4x8 add 256 bytes.
uint64_t bytes_held(const std::vector<LayerCache>& layers) {
  uint64_t n = 0;
  for (const LayerCache& c : layers) {
    for (const auto* a : {&c.conv_state, &c.recurrent_state, &c.keys, &c.values}) {
      if (a->has_value()) n += (*a)->nbytes();
    }
  }
  return n;
}

}  // namespace

std::unordered_map<uint64_t, SeqState> g_seqs;

std::unordered_map<uint64_t, SeqState>& seq_state_map() { return g_seqs; }

SeqState& active_seq_state() { return seq_state_map()[arch_active_seq()]; }

void prepare_active_seq(SeqState& state, const ModelConfig& config) {
  if (arch_reset_flag()) {
    std::vector<LayerCache>().swap(state.layers);  // releases the storage as well
    state.pos = 0;
    arch_reset_flag() = false;
  }
  const int32_t n = config.num_hidden_layers;
  if (static_cast<int32_t>(state.layers.size()) == n) return;
  // A negative count never equals the list size, so it gets here; cast to size_t it would ask for
  // a huge list.
  if (n < 0) throw std::length_error("Qwen 3.8: negative num_hidden_layers");
  state.layers.assign(static_cast<size_t>(n), LayerCache{});
}

std::shared_ptr<ArchCacheSnapshot> save_seq_snapshot() {
  const SeqState& s = active_seq_state();
  auto snap = std::make_shared<LayerCacheSnap>();
  snap->layers = s.layers;
  snap->pos = s.pos;
  snap->bytes = bytes_held(snap->layers);
  return snap;
}

void restore_seq_snapshot(const std::shared_ptr<ArchCacheSnapshot>& snapshot) {
  const auto* snap = dynamic_cast<const LayerCacheSnap*>(snapshot.get());
  // An empty pointer also casts to null and is refused, before the lookup below can insert a
  // state.
  if (snap == nullptr) {
    throw std::runtime_error("Qwen 3.8: cannot restore a snapshot of another model");
  }
  SeqState& s = active_seq_state();
  s.layers = snap->layers;
  s.pos = snap->pos;
}

void register_forward_snapshot_once() {
  // The flag alone would miss a cleared pair, and the registry alone does not tell whose pair is
  // installed.
  if (g_pair_installed && arch_has_snapshot_fns()) return;
  arch_register_snapshot_fns(&save_seq_snapshot, [](std::shared_ptr<ArchCacheSnapshot> s) {
    restore_seq_snapshot(s);
  });
  g_pair_installed = true;
}

void on_model_load() {
  for (auto& [id, state] : seq_state_map()) state = SeqState{};
  g_pair_installed = false;
}

}  // namespace quon::qwen38
