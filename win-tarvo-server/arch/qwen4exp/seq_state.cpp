/*
 * Keeps the caches of each sequence in one process-wide map and prepares, saves or restores the
 * entry of the active id. active_seq registers the snapshot pair, applies a pending reset and then
 * sizes the layer list; save_snapshot and restore_snapshot copy layers and position out of and
 * into that same entry.
 */
#include "win-tarvo-server/arch/qwen4exp/seq_state.h"

#include <stdexcept>

#include "win-tarvo-server/arch/qwen4exp/model_load.h"
#include "win-tarvo-server/generate/arch_flags.h"

namespace quon::qwen4exp {
namespace {

bool g_registered = false;

uint64_t bytes_held(const std::vector<LayerCache>& layers) {
  uint64_t n = 0;
  for (const LayerCache& c : layers) {
    for (const auto* a :
         {&c.conv_state, &c.recurrent_state, &c.keys, &c.values, &c.ple_conv_state}) {
      if (a->has_value()) n += (*a)->nbytes();
    }
    n += c.ngram_history.size() * sizeof(int64_t);
  }
  return n;
}

SeqState& active_state() { return seqs()[arch_active_seq()]; }

}  // namespace

std::unordered_map<uint64_t, SeqState>& seqs() {
  static std::unordered_map<uint64_t, SeqState> m;
  return m;
}

SeqState& active_seq(const ModelConfig& config) {
  install_model_load_hooks();
  if (!g_registered || !arch_has_snapshot_fns()) {
    g_registered = true;
    arch_register_snapshot_fns(&save_snapshot,
                               [](std::shared_ptr<ArchCacheSnapshot> s) { restore_snapshot(s); });
  }
  SeqState& seq = active_state();
  // Must come before the size check: clearing leaves 0 layers, so the check then refills the list
  // with n empty caches in the same call.
  if (arch_reset_flag()) {
    seq.layers.clear();
    seq.pos = 0;
    arch_reset_flag() = false;
  }
  const int32_t n = config.num_hidden_layers;
  if (static_cast<int64_t>(seq.layers.size()) != n) {
    // Cast to size_t, a negative count would turn into a huge one.
    if (n < 0) throw std::length_error("qwen4_exp: negative num_hidden_layers");
    seq.layers.assign(static_cast<size_t>(n), LayerCache{});
  }
  return seq;
}

std::shared_ptr<ArchCacheSnapshot> save_snapshot() {
  const SeqState& seq = active_state();
  auto snap = std::make_shared<Snap>();
  snap->layers = seq.layers;
  snap->pos = seq.pos;
  snap->bytes = bytes_held(snap->layers);
  return snap;
}

void restore_snapshot(const std::shared_ptr<ArchCacheSnapshot>& snapshot) {
  const auto* snap = dynamic_cast<const Snap*>(snapshot.get());
  // Null means an empty pointer or a foreign type; throwing here precedes active_state, which
  // could create an entry.
  if (snap == nullptr) {
    throw std::runtime_error("qwen4_exp: cannot restore a snapshot of another model");
  }
  SeqState& seq = active_state();
  seq.layers = snap->layers;
  seq.pos = snap->pos;
}

void forget_snapshot_registration() { g_registered = false; }

}  // namespace quon::qwen4exp
