// Reuse of prefill state across requests of one process. A prompt that begins with the tokens
// of an earlier prompt restores the state after that shared prefix instead of computing it:
// full-attention layers from pages of the reuse arena, linear-attention layers from a snapshot
// file of their windows and recurrent states saved at the same block boundary. Only whole
// blocks are reused, so a prefill that finds nothing is split at the last block boundary before
// its end and the state there is published for later requests.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "win-tarvo-server/arch/qwen35/layer_cache.h"
#include "win-tarvo-server/arch/qwen35/row_state.h"
#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/kvcache/arena/paged_arena.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_map.h"
#include "win-tarvo-server/runtime/state/boundary_store.h"

namespace quon::qwen35 {

// The reuse state of one loaded model: attention pages, snapshot files and the boundaries this
// process has published. A model load drops it; the next reuse call builds it for the new model.
struct PagingHome {
  // With an arena of its own: `capacity` pages, the configuration's layer kinds, block `block`.
  PagingHome(const ModelConfig& config, int32_t capacity, std::string root, int32_t block);
  // Over an arena owned elsewhere (the process-wide reuse arena, whose block is QETA_KV_BLOCK's
  // leading decimal integer, 256 when unset, empty, below 1 or above 2^24); the block is the
  // arena's.
  PagingHome(const ModelConfig& config, KVPageArena& shared_arena, std::string root);

 private:
  std::unique_ptr<KVPageArena> own_arena_;

 public:
  KVPageArena& arena;
  BoundarySnapshotStore snapshots;
  // Chunk key of a published prefix -> its token count. Only grows while the home lives.
  std::unordered_map<uint64_t, int32_t> published;
  // Guards `published` and the snapshot files; never held around arena or layer-state work.
  std::mutex mutex;
  int32_t block;
  int32_t layers;
};

// QETA_KV_REUSE: unset, empty, "0", "off", "no" or "false" (any case) is off; anything else on.
bool reuse_env_on();
// QETA_SESSION_DIR + "/kv-reuse", else QETA_XMEM_DIR + "/session/kv-reuse", else TMPDIR joined
// with "qeta-kv-reuse" (a "/" put between when TMPDIR does not end in one), else
// "/tmp/qeta-kv-reuse".
std::string gdn_snap_root();
// Creates `root` (mode 0700, missing parents with the default mode) when it is absent, then
// checks that it is a directory of `uid`'s own, not a symbolic link and not writable by group
// or others. Returns "" when it may hold snapshots, else why not.
std::string prepare_snap_root(const std::string& root, uint32_t uid);

// The home of the loaded model, or null when reuse is off or its snapshot root was refused.
// The first call prints the feature's one start-up line. Model thread only.
PagingHome* paging_home(const ModelConfig& config);
// The home when one is built, without building one.
PagingHome* paging_home_if_built();
// Drops the home and empties `published`; every model load runs it before the reuse arena's
// own reset.
void paging_home_reset();

// The chunk key as 16 lower-case hexadecimal digits: the snapshot's request name.
std::string boundary_name(uint64_t key);

// The largest multiple of b below n when 0 < b < n, else 0.
int32_t reuse_publish_boundary(int32_t n, int32_t b);

// Restores the longest published whole-block prefix of `ids` that leaves at least one token to
// run: keys and values of every full-attention layer from the arena, windows and states of the
// linear-attention layers from the boundary's snapshot. Sets `offset` to the restored count and
// returns it; 0 when nothing was restored.
int32_t try_prefix_skip(PagingHome& home, std::vector<LayerCache>& caches, int32_t& offset,
                        const std::vector<int32_t>& ids, const ModelConfig& config);

// Publishes the state after `ids` when their count is a positive multiple of the block: the
// full-attention layers' keys and values as pages of sequence `seq_id`, the linear-attention
// layers' state as the boundary's snapshot file.
void store_prefill(PagingHome& home, uint64_t seq_id, const std::vector<LayerCache>& caches,
                   const std::vector<int32_t>& ids, const ModelConfig& config);

// Called by batch_forward for every call, after each row's tokens were appended to its
// token_ids and its caches and offset were moved into `row_caches` and `row_offsets` (rows in
// call order; every element of `rows` is a Qwen35RowState), and before anything has run.
// `tokens` is the call's own copy of the token arrays and may be replaced.
//
// Returns nothing when reuse does not take the call: reuse is off, the call has several rows,
// the row has been through reuse before, it has a single token so far, or its caches already
// hold tokens. batch_forward then runs forward_batch itself. Otherwise restores what it can,
// runs the rest (split at the last block boundary when nothing was restored), publishes, fills
// the row's telemetry and returns the call's logits [B, V] (evaluated), the caches and offsets
// left as they are after all of the call's tokens; batch_forward then marks row 0's
// prefix_done.
std::optional<mx::array> prefix_reuse_before_prefill(
    const std::vector<ArchRowState*>& rows, std::vector<mx::array>& tokens,
    std::vector<std::vector<LayerCache>>& row_caches, std::vector<int32_t>& row_offsets,
    const WeightMap& weights, const ModelConfig& config);

// Restores the row's longest published prefix (try_prefix_skip), cuts the restored ids off the
// call's tokens and fills the row's telemetry: chunk counts, the tier the pages came from, the
// bytes read from the slower tiers. Returns the restored count.
int32_t apply_prefix_skip(PagingHome& home, Qwen35RowState& row, std::vector<LayerCache>& caches,
                          int32_t& offset, std::vector<mx::array>& tokens,
                          const ModelConfig& config);

// The call's forward. With a home, nothing restored and a row longer than one block, runs the
// ids up to the last block boundary first and publishes the state there, then the rest; the
// logits are those of the last token either way.
mx::array batch_forward_maybe_split(PagingHome* home, Qwen35RowState& row, int32_t skip,
                                    std::vector<mx::array>& tokens,
                                    std::vector<std::vector<LayerCache>>& row_caches,
                                    std::vector<int32_t>& row_offsets, const WeightMap& weights,
                                    const ModelConfig& config);

// A row state with this id is being destroyed (on whatever thread dropped its last holder). Its
// pages are given back on the model thread at the next batched call (release_ended_rows).
void prefix_reuse_row_ended(uint64_t seq_id) noexcept;
// Gives back the arena pages of every row that ended since the last call. Pages no sequence
// holds stay usable until the arena evicts them. Model thread only.
void release_ended_rows();

}  // namespace quon::qwen35
