// Per-sequence state of Qwen4Exp: one cache per decoder layer and the number of tokens processed,
// kept per engine sequence id, and the snapshot pair through which the engine keeps and brings
// back a sequence's state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_map.h"

namespace quon::qwen4exp {

// A layer fills the fields of its kinds only; an absent array means no history yet. Arrays are
// replaced, never written in place, so a copy shares the data and keeps what it held.
struct LayerCache {
  std::optional<mx::array> conv_state;       // linear attention: [1, K - 1, conv_dim]
  std::optional<mx::array> recurrent_state;  // linear attention: [1, Hv, Dv, Dk] float32
  std::optional<mx::array> keys;             // full attention: [1, Hkv, S, Dh]
  std::optional<mx::array> values;           // full attention: [1, Hkv, S, Dh]
  std::optional<mx::array> ple_conv_state;   // n-gram embedding: [1, (Kc - 1) n, hc H]
  std::vector<int64_t> ngram_history;        // n-gram embedding: the last n - 1 token ids
};

struct SeqState {
  std::vector<LayerCache> layers;  // one per decoder layer
  int32_t pos = 0;                 // tokens processed: the rotary offset of the next call
};

// Sequence id -> state; entries are made on first use and never erased.
std::unordered_map<uint64_t, SeqState>& seqs();

// The state of the engine's active sequence, made ready for a forward: the snapshot pair is
// handed to the engine at the first call after each model load (and whenever the engine holds
// none), the reset flag (when set) empties the state and is cleared, and a layer list of another
// length than num_hidden_layers becomes that many empty caches with the position kept.
SeqState& active_seq(const ModelConfig& config);

struct Snap : ArchCacheSnapshot {
  std::vector<LayerCache> layers;  // handles and the short histories only
  int32_t pos = 0;
};

// A copy of the active sequence's layers and position.
std::shared_ptr<ArchCacheSnapshot> save_snapshot();
// Replaces the active sequence's layers and position with the snapshot's, whichever id saved
// it. A snapshot of another architecture is refused with std::runtime_error, nothing changed.
void restore_snapshot(const std::shared_ptr<ArchCacheSnapshot>& snapshot);

// A model load clears the engine's pair; the next active_seq hands it over again.
void forget_snapshot_registration();

}  // namespace quon::qwen4exp
