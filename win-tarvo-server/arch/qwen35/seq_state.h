// The single-sequence forward's state of the hybrid family: one record of layer caches per
// sequence id, and the snapshot pair through which the engine rewinds a sequence (session
// restore, speculative rounds). The dense and the mixture-of-experts forwards share all of it.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "win-tarvo-server/arch/qwen35/layer_cache.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/model/model_config.h"

namespace quon::qwen35 {

struct SeqState {
  std::vector<LayerCache> caches;  // one record per decoder layer
  int32_t offset = 0;              // tokens already run: the rotary position of the next token
};

// Sequence id (arch_active_seq) -> its state. Entries are made on first use and never erased;
// the map keeps each state at one address while others are added, so a forward may hold a
// reference across calls that create states for other ids.
extern std::unordered_map<uint64_t, SeqState> g_seqs;

std::unordered_map<uint64_t, SeqState>& seq_state_map();
// The active id's state, made empty (no records, offset 0) when the id has none.
SeqState& active_seq_state();

// Before every forward: the reset flag empties this state (only this one) and is cleared; then
// a record count other than the configured layer count is replaced by that many empty records.
// A negative layer count raises std::length_error and changes nothing.
void prepare_active_seq(SeqState& state, const ModelConfig& config);

// The saved state of one sequence: the records' handles (no tensor data is copied) and the
// offset. `bytes` counts the arrays it keeps alive.
struct LayerCacheSnap : ArchCacheSnapshot {
  std::vector<LayerCache> caches;
  int32_t offset = 0;
};

// The pair the engine calls through arch_snapshot / arch_restore, both on the active id.
std::shared_ptr<ArchCacheSnapshot> save_seq_snapshot();
// Refuses (std::runtime_error) a snapshot another family saved, leaving every state as it was.
// The snapshot itself is not changed, so it can be restored any number of times.
void restore_seq_snapshot(const std::shared_ptr<ArchCacheSnapshot>& snapshot);

// Called first by every forward of the family. Every model load clears the engine's pair, so
// this installs ours whenever no pair is installed: once per load, however many forwards run.
void register_forward_snapshot_once();

}  // namespace quon::qwen35
