// Cross-request prefix reuse of the dense hybrid model: the per-model home, its settings and
// snapshot root, and the restore and publish steps around a single-row prefill.
#include "win-tarvo-server/arch/qwen35/prefix_reuse.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "win-tarvo-server/arch/qwen35/batch_forward.h"
#include "win-tarvo-server/arch/qwen35/gdn_serialize.h"
#include "win-tarvo-server/kvcache/arena/block_pool.h"
#include "win-tarvo-server/kvcache/arena/kv_tier_store.h"
#include "win-tarvo-server/kvcache/block_keys.h"
#include "win-tarvo-server/kvcache/chunk_accounting.h"
#include "win-tarvo-server/kvcache/kv_health.h"
#include "win-tarvo-server/stream/prepare_weights.h"

namespace quon::qwen35 {
namespace {

namespace fs = std::filesystem;

// Lets a single-row prefill start from the state an earlier prompt left at a block boundary.
// Attention layers keep their keys and values in the page arena, while linear layers, whose state
// cannot be cut back to an earlier token, are saved as a snapshot per boundary; a boundary counts
// as published once its snapshot is saved. prefix_reuse_before_prefill drives a request: it
// releases ended rows, gets the home, tries to restore the longest published prefix, runs the
// remaining tokens and stores what it reached. If nothing was restored, the prompt is run in two
// parts so that its last full block boundary can be published. The home is built on first use and
// dropped at a model load.
bool is_linear(const ModelConfig& config, int i) {
  return config.layer_type(i) == "linear_attention";
}

// An empty variable counts as unset, so callers get either null or at least one character.
const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

// A function-local static is built at first use, so the slot does not depend on the order in which
// file-level statics are initialised.
std::unique_ptr<PagingHome>& home_slot() {
  static std::unique_ptr<PagingHome> home;
  return home;
}

// Hooks run in the order they were added: the home lets go of the shared arena before the
// arena itself is dropped.
const bool kResetHooks = [] {
  add_model_load_hook(&paging_home_reset);
  install_kv_reuse_arena_reset(&add_model_load_hook);
  return true;
}();

}  // namespace

// Builds a home with an arena of its own. arena is a reference bound to *own_arena_, so own_arena_
// has to be declared before it in the class; members are initialised in declaration order. A
// negative layer count becomes 0.
PagingHome::PagingHome(const ModelConfig& config, int32_t capacity, std::string root, int32_t b)
    : own_arena_(
          std::make_unique<KVPageArena>(capacity, build_cache_type_map(config), "kvreuse", b)),
      arena(*own_arena_),
      snapshots(std::move(root)),
      block(b),
      layers(std::max(config.num_hidden_layers, 0)) {}

// Borrows an arena, which must outlive the home. The block size comes from the arena, so that
// boundaries and pages agree on it.
PagingHome::PagingHome(const ModelConfig& config, KVPageArena& shared_arena, std::string root)
    : arena(shared_arena),
      snapshots(std::move(root)),
      block(shared_arena.block()),
      layers(std::max(config.num_hidden_layers, 0)) {}

// Reuse is opt-in: unset or empty means off, as do 0, off, no and false in any letter case. Any
// other value turns it on, so "Off" disables and "2" enables.
bool reuse_env_on() {
  const char* v = env_value("QETA_KV_REUSE");
  if (v == nullptr) return false;
  std::string s(v);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !(s == "0" || s == "off" || s == "no" || s == "false");
}

std::string gdn_snap_root() {
  if (const char* s = env_value("QETA_SESSION_DIR")) return std::string(s) + "/kv-reuse";
  if (const char* x = env_value("QETA_XMEM_DIR")) return std::string(x) + "/session/kv-reuse";
  if (const char* t = env_value("TMPDIR")) {
    std::string dir(t);
    // back() is valid here because env_value never returns an empty string. "/x" and "/x/" both
    // give "/x/qeta-kv-reuse".
    if (dir.back() != '/') dir += '/';
    return dir + "qeta-kv-reuse";
  }
  return "/tmp/qeta-kv-reuse";
}

// Creates the snapshot directory if needed and then judges it. Returns an empty string when it is
// accepted, otherwise a phrase that paging_home prints after the path.
std::string prepare_snap_root(const std::string& root, uint32_t uid) {
  struct stat st {};
  // lstat looks at the path itself; stat would follow a symbolic link and the link test below
  // could never match.
  if (::lstat(root.c_str(), &st) != 0) {
    std::error_code ec;
    const fs::path parent = fs::path(root).parent_path();
    // The error code is not checked: if the parents could not be made, the mkdir below fails and
    // its errno gives the reason.
    if (!parent.empty()) fs::create_directories(parent, ec);
    // mkdir sets mode 0700 at creation. EEXIST is let through because another process may have
    // made the path since the first lstat; the second lstat then reads what is there and the
    // checks below decide.
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::string("cannot be created: ") + std::strerror(errno);
    }
    if (::lstat(root.c_str(), &st) != 0) {
      return std::string("cannot be read: ") + std::strerror(errno);
    }
  }
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "is not a directory";
  if (st.st_uid != uid) return "belongs to uid " + std::to_string(st.st_uid);
  // Either write bit, group or other, is enough to refuse: 0755 passes and 0775 does not.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "is writable by others";
  return "";
}

PagingHome* paging_home(const ModelConfig& config) {
  // Read once per process, so changing the variable later has no effect until a restart.
  static const bool enabled = reuse_env_on();
  // The feature prints one start-up line per process, whichever it is.
  static bool logged = false;
  if (!enabled) {
    if (!logged) {
      std::fprintf(stderr,
                   "[mlx-tarvo] prefix-reuse: OFF — hit_chunks stay 0. Set QETA_KV_REUSE=1 (the "
                   "client's cross_request_prefix_reuse toggle) and restart. Skips need a full "
                   "block (default 256 tok) of shared prefix.\n");
      logged = true;
    }
    return nullptr;
  }
  // These statics come after the early return, so a process with reuse off never creates the
  // directory. The verdict is kept as well: a refused root stays refused until the process
  // restarts.
  static const std::string root = gdn_snap_root();
  static const std::string refusal = prepare_snap_root(root, ::geteuid());
  if (!refusal.empty()) {
    if (!logged) {
      std::fprintf(stderr, "[mlx-tarvo] prefix-reuse: OFF — snapshot root %s %s\n", root.c_str(),
                   refusal.c_str());
      logged = true;
    }
    return nullptr;
  }
  std::unique_ptr<PagingHome>& home = home_slot();
  if (!home) {
    // The arena reads the block setting when it is built, so the value at the first call after
    // a model load holds for that model. Snapshots of one checkpoint are kept apart from every
    // other's.
    home = std::make_unique<PagingHome>(config, kv_reuse_arena(config),
                                        root + "/" + kv_arena_model_identity(loaded_model_dir()));
  }
  if (!logged) {
    std::fprintf(stderr, "[mlx-tarvo] prefix-reuse: ON block=%d snap=%s\n", home->block,
                 root.c_str());
    logged = true;
  }
  return home.get();
}

// Returns null instead of building, for callers that only have work to do if a home exists.
PagingHome* paging_home_if_built() { return home_slot().get(); }

void paging_home_reset() { home_slot().reset(); }

std::string boundary_name(uint64_t key) {
  char buf[24];
  // Zero-padded to 16 digits so that every key gives a name of one length: 255 becomes
  // 00000000000000ff. With the terminator that is 17 of the 24 bytes.
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(key));
  return buf;
}

// The largest multiple of b strictly below n, or 0 if there is none, so at least one token is left
// to run for the logits. With b = 256, n = 600 gives 512, n = 512 gives 256 and n = 256 gives 0.
int32_t reuse_publish_boundary(int32_t n, int32_t b) {
  if (b <= 0 || b >= n) return 0;
  return (n - 1) - ((n - 1) % b);
}

// Restores the longest published prefix that is fully available and returns its length, or 0 for a
// normal prefill. On 0 the offset is untouched and no restored state has been written to the
// caches.
int32_t try_prefix_skip(PagingHome& home, std::vector<LayerCache>& caches, int32_t& offset,
                        const std::vector<int32_t>& ids, const ModelConfig& config) {
  const int32_t n = static_cast<int32_t>(ids.size());
  if (n < 2) return 0;
  const std::vector<ChunkKey> keys = chunk_hash_keys(ids, static_cast<uint64_t>(home.block), 0);
  int32_t skip = 0;
  std::optional<BoundaryTensors> snapshot;
  {
    // The mutex covers published and snapshots; the arena is read after it is released.
    std::lock_guard<std::mutex> lock(home.mutex);
    // Goes from the longest boundary to the shortest and takes the first whose snapshot loads.
    // With 600 tokens and a block of 256 it tries 512, then 256. A boundary at n itself is passed
    // over, because nothing would be left to run.
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
      if (it->end >= static_cast<uint64_t>(n)) continue;
      auto p = home.published.find(it->key);
      if (p == home.published.end()) continue;
      snapshot = home.snapshots.load(boundary_name(it->key), p->second);
      if (snapshot) {
        skip = static_cast<int32_t>(it->end);
        break;
      }
    }
  }
  if (skip == 0) return 0;
  const int32_t L = std::max(config.num_hidden_layers, 0);
  if (caches.size() != static_cast<size_t>(L)) caches.assign(static_cast<size_t>(L), LayerCache{});
  // All pages are collected before any goes into a cache. One missing page gives up the whole
  // skip, since layers standing at different positions would not form one consistent state.
  std::vector<std::pair<int, KVPair>> pages;
  for (int i = 0; i < L; ++i) {
    if (is_linear(config, i)) continue;
    std::optional<KVPair> page = home.arena.load_prefix(i, ids, skip);
    if (!page) return 0;
    pages.emplace_back(i, std::move(*page));
  }
  for (auto& [i, page] : pages) {
    caches[static_cast<size_t>(i)].keys = std::move(page.first);
    caches[static_cast<size_t>(i)].values = std::move(page.second);
  }
  gdn_restore_all(caches, config, *snapshot);
  // Set last, once attention and linear layers both stand at skip tokens.
  offset = skip;
  return skip;
}

// Publishes the state after exactly ids.size() tokens. The caches must stand at the end of ids,
// since the linear layers' state is saved as it is now and cannot be rewound to an earlier
// boundary.
void store_prefill(PagingHome& home, uint64_t seq_id, const std::vector<LayerCache>& caches,
                   const std::vector<int32_t>& ids, const ModelConfig& config) {
  const int32_t n = static_cast<int32_t>(ids.size());
  const int32_t b = home.block;
  // Only a whole number of blocks can be published: with a block of 256, 512 tokens are stored and
  // 600 are not. This also guarantees a full chunk for the back() below.
  if (b <= 0 || n < b || n % b != 0) return;
  const uint64_t key = chunk_hash_keys(ids, static_cast<uint64_t>(b), 0).back().key;
  const int L = std::max(config.num_hidden_layers, 0);
  if (caches.size() != static_cast<size_t>(L)) return;
  for (int i = 0; i < L; ++i) {
    const LayerCache& c = caches[static_cast<size_t>(i)];
    if (is_linear(config, i) || !c.keys || !c.values) continue;
    home.arena.store(seq_id, i, ids, *c.keys, *c.values);
  }
  const GdnStateMap snapshot = gdn_serialize_all(caches, config);
  std::lock_guard<std::mutex> lock(home.mutex);
  // The key is listed only after the save succeeded, so a failed save leaves no entry for
  // try_prefix_skip to find.
  if (home.snapshots.save(boundary_name(key), n, snapshot)) home.published[key] = n;
}

namespace {

// Ids of row states destroyed since the model thread last looked. Never destroyed itself: row
// states may still end while the process exits.
struct EndedRows {
  std::mutex mutex;
  std::vector<uint64_t> ids;
};

EndedRows& ended_rows() {
  static EndedRows* rows = new EndedRows;
  return *rows;
}

// Half-open range; the caller keeps 0 <= begin <= end <= ids.size().
std::vector<int32_t> ids_from(const std::vector<int32_t>& ids, int32_t begin, int32_t end) {
  return {ids.begin() + begin, ids.begin() + end};
}

mx::array id_array(const std::vector<int32_t>& ids) {
  return mx::array(ids, {static_cast<int>(ids.size())}, mx::int32);
}

// Running totals of the arena's lower tiers. One request's share is the difference of two
// readings; an arena without tiers reads as zeros, so its differences are zero too.
struct TierCounters {
  uint64_t host_hits = 0, disk_hits = 0, host_bytes = 0, disk_bytes = 0;
};

TierCounters tier_counters(const KVPageArena& arena) {
  const KVTierStore* t = arena.tiers();
  if (t == nullptr) return {};
  return {t->host_hits, t->disk_hits, t->host_bytes_served, t->disk_bytes_served};
}

}  // namespace

// Only notes the id and leaves the arena alone; release_ended_rows gives the pages back later.
void prefix_reuse_row_ended(uint64_t seq_id) noexcept {
  EndedRows& ended = ended_rows();
  try {
    std::lock_guard<std::mutex> lock(ended.mutex);
    ended.ids.push_back(seq_id);
  } catch (...) {
    // Without memory for the note the row's pages stay listed; the arena still evicts them
    // under its own policy once they are needed, only later.
  }
}

void release_ended_rows() {
  std::vector<uint64_t> ids;
  {
    EndedRows& ended = ended_rows();
    std::lock_guard<std::mutex> lock(ended.mutex);
    // The swap empties the shared list in a moment, so rows that end meanwhile do not wait for the
    // arena releases. It comes before the home check, so the list is drained even when reuse is
    // off.
    ids.swap(ended.ids);
  }
  PagingHome* home = paging_home_if_built();
  if (home == nullptr) return;
  for (uint64_t id : ids) home->arena.release(id, home->layers);
}

int32_t apply_prefix_skip(PagingHome& home, Qwen35RowState& row, std::vector<LayerCache>& caches,
                          int32_t& offset, std::vector<mx::array>& tokens,
                          const ModelConfig& config) {
  // Read before the restore attempt, because page loads may raise the counters.
  const TierCounters before = tier_counters(home.arena);
  const int32_t n = static_cast<int32_t>(row.token_ids.size());
  const int32_t skip = try_prefix_skip(home, caches, offset, row.token_ids, config);
  // The restored tokens are cut from the input: with 600 ids and a skip of 512, the 88 ids from
  // 512 on remain.
  if (skip > 0) tokens[0] = id_array(ids_from(row.token_ids, skip, n));
  const TierCounters after = tier_counters(home.arena);
  const uint64_t d_host = after.host_hits - before.host_hits;
  const uint64_t d_disk = after.disk_hits - before.disk_hits;
  RequestCacheTelemetry& t = row.telemetry;
  // Has to run before resident is computed, which reads t.hit_chunks.
  chunk_accounting(t, n, skip, home.block);
  // A skip during which neither the host nor the disk counter moved was served from pages already
  // in the arena, so its chunks count as resident.
  const uint64_t resident =
      (skip > 0 && d_host + d_disk == 0) ? static_cast<uint64_t>(t.hit_chunks) : 0;
  t.tier = tier_label(resident, d_host, d_disk);
  t.bytes = (after.host_bytes - before.host_bytes) + (after.disk_bytes - before.disk_bytes);
  return skip;
}

// Runs the prompt in one pass, or in two when nothing was restored and a block boundary lies
// inside it. The stop is needed because the linear layers' state at the boundary exists only while
// the caches stand there. With 600 tokens and a block of 256, 512 run first and are stored, then
// 88.
mx::array batch_forward_maybe_split(PagingHome* home, Qwen35RowState& row, int32_t skip,
                                    std::vector<mx::array>& tokens,
                                    std::vector<std::vector<LayerCache>>& row_caches,
                                    std::vector<int32_t>& row_offsets, const WeightMap& weights,
                                    const ModelConfig& config) {
  const int32_t n = static_cast<int32_t>(row.token_ids.size());
  const int32_t c = home != nullptr ? reuse_publish_boundary(n, home->block) : 0;
  if (home != nullptr && skip == 0 && !row.prefix_done && n > 1 && c > 0) {
    const std::vector<int32_t> prefix = ids_from(row.token_ids, 0, c);
    // The logits of this pass are dropped; it is run for the caches it leaves behind.
    forward_batch({id_array(prefix)}, row_caches, row_offsets, weights, config, nullptr);
    store_prefill(*home, row.seq_id, row_caches[0], prefix, config);
    tokens[0] = id_array(ids_from(row.token_ids, c, n));
  }
  return forward_batch(tokens, row_caches, row_offsets, weights, config, nullptr);
}

std::optional<mx::array> prefix_reuse_before_prefill(
    const std::vector<ArchRowState*>& rows, std::vector<mx::array>& tokens,
    std::vector<std::vector<LayerCache>>& row_caches, std::vector<int32_t>& row_offsets,
    const WeightMap& weights, const ModelConfig& config) {
  // Comes before the early returns, so ended rows are released on each call, whether or not this
  // one can reuse anything.
  release_ended_rows();
  PagingHome* home = paging_home(config);
  // Both nullopt returns come before tokens, caches or offsets are changed, so the caller can go
  // on with its ordinary prefill.
  if (home == nullptr || rows.size() != 1) return std::nullopt;
  Qwen35RowState& row = static_cast<Qwen35RowState&>(*rows[0]);
  // A row whose caches already hold tokens (a one-token prompt reaches here on its first
  // decode step) is left alone: splitting it would run tokens a second time.
  if (row.prefix_done || row.token_ids.size() <= 1 || row_offsets[0] != 0) return std::nullopt;
  const int32_t skip = apply_prefix_skip(*home, row, row_caches[0], row_offsets[0], tokens, config);
  mx::array logits =
      batch_forward_maybe_split(home, row, skip, tokens, row_caches, row_offsets, weights, config);
  // Adds the end of the whole prompt when that falls on a block boundary, and otherwise returns at
  // once. With a block of 256, a fresh 512-token prompt publishes 256 during the split and 512
  // here, which a longer prompt with the same start can use.
  store_prefill(*home, row.seq_id, row_caches[0], row.token_ids, config);
  return logits;
}

}  // namespace quon::qwen35
