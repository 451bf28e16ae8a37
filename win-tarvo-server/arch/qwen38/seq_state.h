// Per-sequence state of the Qwen 3.8 forward: one layer cache per decoder layer and the position
// of the next token, kept per engine sequence id, and the snapshot pair the engine rewinds a
// sequence with (session restore, speculative rounds).
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "win-tarvo-server/arch/qwen35/layer_cache.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/model/model_config.h"

namespace quon::qwen38 {

// The hybrid layers keep the same four optional arrays as the rest of the family.
using LayerCache = qwen35::LayerCache;

struct SeqState {
  std::vector<LayerCache> layers;  // one per decoder layer
  int32_t pos = 0;                 // tokens processed: the position of the next one
};

// Sequence id -> state; entries are made on first use and never erased.
extern std::unordered_map<uint64_t, SeqState> g_seqs;

std::unordered_map<uint64_t, SeqState>& seq_state_map();
// The state of arch_active_seq(), inserted empty when missing.
SeqState& active_seq_state();

// The reset flag empties this state (only this one) and is cleared; then a layer list of another
// length than num_hidden_layers becomes that many empty caches, pos kept.
void prepare_active_seq(SeqState& state, const ModelConfig& config);

struct LayerCacheSnap : ArchCacheSnapshot {
  std::vector<LayerCache> layers;  // handles only: no tensor data is copied
  int32_t pos = 0;
};

std::shared_ptr<ArchCacheSnapshot> save_seq_snapshot();
// Puts a saved state back into the active id. A snapshot another architecture saved is refused
// with std::runtime_error and nothing changes.
void restore_seq_snapshot(const std::shared_ptr<ArchCacheSnapshot>& snapshot);

// Installs the pair at the first forward after each model load (a load clears the engine's
// pair) and whenever no pair is installed; otherwise does nothing.
void register_forward_snapshot_once();

// What a model load does to this architecture: every state emptied in place, and the pair
// to be installed again by the next forward.
void on_model_load();

}  // namespace quon::qwen38
