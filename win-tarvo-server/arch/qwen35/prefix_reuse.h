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
#include <string>
#include <unordered_map>
#include <vector>

#include "win-tarvo-server/arch/qwen35/layer_cache.h"
#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/kvcache/arena/paged_arena.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/runtime/state/boundary_store.h"

namespace quon::qwen35 {

// The reuse state of one loaded model: attention pages, snapshot files and the boundaries this
// process has published. A model load drops it; the next reuse call builds it for the new model.
struct PagingHome {
  // With an arena of its own: `capacity` pages, the configuration's layer kinds, block `block`.
  PagingHome(const ModelConfig& config, int32_t capacity, std::string root, int32_t block);
  // Over an arena owned elsewhere (the process-wide reuse arena); the block is the arena's.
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
// QETA_KV_BLOCK: its leading decimal integer; unset, empty, below 1 or above 2^24 gives 256.
int32_t reuse_block_from_env();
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

// Gives back the pages sequence `seq_id` holds in the arena of the current home (nothing when
// there is none). Pages no sequence holds stay usable until the arena evicts them.
void release_prefix_pages(uint64_t seq_id);

}  // namespace quon::qwen35
