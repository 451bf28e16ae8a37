/*
 * Cuts a layer's K and V tensors into token blocks and keeps each as a page keyed by content,
 * layer and model. store takes pool blocks for the pages, load joins a sequence's pages again, and
 * load_prefix does so from tokens alone. pages_ holds the data, pool_ settles which keys stay, and
 * unpooled_ counts listings the pool had no block for. A page pushed out goes through demote to
 * the tiers, if they are on, where fetch can still find it. No lock is taken, so calls on one
 * arena must not overlap.
 */
#include "win-tarvo-server/kvcache/arena/paged_arena.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "win-tarvo-server/accounting/eval_accounting.h"
#include "win-tarvo-server/kvcache/block_keys.h"
#include "win-tarvo-server/kvcache/storage_codec.h"
#include "win-tarvo-server/stream/ram_budget.h"

namespace quon {

namespace tn = ::tensor;

namespace {

uint64_t page_nbytes(const KVPage& p) { return p.K.nbytes() + p.V.nbytes(); }

}  // namespace

KVPageArena::KVPageArena(int capacity, CacheTypeMap types, std::string model, int block)
    : pool_(capacity),
      types_(std::move(types)),
      model_(std::move(model)),
      block_(block),
      tiers_(make_kv_tiers()),
      memory_limit_(kv_arena_memory_limit()) {}

bool KVPageArena::is_paged(int layer) const {
  return layer >= 0 && static_cast<size_t>(layer) < types_.size() && types_[layer] == 0;
}

uint64_t KVPageArena::block_key(uint64_t chunk_key, int layer) const {
  return key_with_model(chunk_key, model_ + "#L" + std::to_string(layer));
}

// One number per sequence and layer: sequence 1 has 100004 for layer 0 and 100005 for layer 1,
// sequence 2 starts at 200007. Layers below 100003 do not run into the next sequence's range.
uint64_t KVPageArena::sl(uint64_t sequence_key, int layer) const {
  return sequence_key * 100003ull + static_cast<uint64_t>(static_cast<int64_t>(layer)) + 1ull;
}

void KVPageArena::put_page(uint64_t key, KVPage page) {
  auto it = pages_.find(key);
  if (it != pages_.end()) {
    // The old size must come off before the assignment replaces the page, or page_bytes_ would no
    // longer equal the sum over pages_.
    page_bytes_ -= page_nbytes(it->second);
    it->second = std::move(page);
    page_bytes_ += page_nbytes(it->second);
  } else {
    page_bytes_ += page_nbytes(page);
    pages_.emplace(key, std::move(page));
  }
}

void KVPageArena::erase_page(uint64_t key) {
  auto it = pages_.find(key);
  if (it == pages_.end()) return;
  page_bytes_ -= page_nbytes(it->second);
  pages_.erase(it);
}

void KVPageArena::drop_ref(const BlockRef& ref) {
  if (ref.pooled) {
    pool_.release(ref.key);
    return;
  }
  auto it = unpooled_.find(ref.key);
  if (it == unpooled_.end()) return;
  if (--it->second > 0) return;
  unpooled_.erase(it);
  // Nothing lists it any more; the pool may meanwhile have taken the same content.
  if (!pool_.contains(ref.key)) erase_page(ref.key);
}

void KVPageArena::enforce_memory_limit() {
  while (page_bytes_ > memory_limit_) {
    // With nothing left to shed the loop ends, so page_bytes_ may stay above the limit while
    // sequences still hold their pages.
    auto victim = pool_.shed_lru();
    if (!victim) return;
    demote(*victim);
  }
}

// Replaces a sequence's listing for one layer, touching only what changed. With blocks of 4,
// growing from 6 to 9 tokens keeps 0..4, adds 4..8 and 8..9, and drops 4..6, whose key no longer
// occurs. Empty tokens drop the old references and leave an empty listing, which load reports as
// none.
void KVPageArena::store(uint64_t s, int layer, const std::vector<int32_t>& tokens,
                        const tn::array& K, const tn::array& V) {
  const uint64_t slot = sl(s, layer);
  std::vector<BlockRef>& current = sequences_[slot];
  std::unordered_map<uint64_t, BlockRef> old;
  for (const BlockRef& r : current) old.emplace(r.key, r);
  std::vector<BlockRef> fresh;
  std::vector<ChunkKey> chunks;
  if (!tokens.empty()) chunks = chunk_hash_keys(tokens, static_cast<uint64_t>(block_), 0);
  int32_t h = 0, d = 0;
  if (!chunks.empty()) {
    h = K.shape(1);
    d = K.shape(3);
  }
  fresh.reserve(chunks.size());
  for (const ChunkKey& c : chunks) {
    const uint64_t bk = block_key(c.key, layer);
    const int32_t start = static_cast<int32_t>(c.start), end = static_cast<int32_t>(c.end);
    // The sequence already holds its reference to this block; acquiring again would leave one that
    // drop_ref never gives back.
    if (auto it = old.find(bk); it != old.end()) {
      fresh.push_back({bk, start, end, it->second.pooled});
      old.erase(it);
      continue;
    }
    AcquireResult a = pool_.acquire(bk);
    if (a.evicted != 0) demote(a.evicted);
    // A negative index means the pool gave no block; the count then keeps the page in memory until
    // its last listing goes.
    const bool pooled = a.index >= 0;
    if (!pooled) ++unpooled_[bk];
    if (!pages_.count(bk)) {
      tn::array kp = tn::copy(tn::slice(K, {0, 0, start, 0}, {1, h, end, d}));
      tn::array vp = tn::copy(tn::slice(V, {0, 0, start, 0}, {1, h, end, d}));
      eval_note(EvalReason::kv_mutation);
      tn::eval({kp, vp});
      put_page(bk, {kp, vp});
    }
    fresh.push_back({bk, start, end, pooled});
    enforce_memory_limit();
  }
  for (const auto& [key, ref] : old) drop_ref(ref);
  sequences_[slot] = std::move(fresh);
  enforce_memory_limit();
}

std::optional<KVPair> KVPageArena::load(uint64_t s, int layer) const {
  auto it = sequences_.find(sl(s, layer));
  if (it == sequences_.end() || it->second.empty()) return std::nullopt;
  std::vector<tn::array> ks, vs;
  for (const BlockRef& r : it->second) {
    auto p = fetch(r.key);
    if (!p) return std::nullopt;
    ks.push_back(p->K);
    vs.push_back(p->V);
  }
  if (ks.size() == 1) return KVPair{ks[0], vs[0]};
  return KVPair{tn::concatenate(ks, 2), tn::concatenate(vs, 2)};
}

std::optional<KVPair> KVPageArena::load_prefix(int layer, const std::vector<int32_t>& tokens,
                                               int n) const {
  if (!is_paged(layer) || n <= 0) return std::nullopt;
  auto chunks = chunk_hash_keys(tokens, static_cast<uint64_t>(block_), 0);
  if (chunks.empty()) return std::nullopt;
  std::vector<tn::array> ks, vs;
  for (const ChunkKey& c : chunks) {
    // n is in effect rounded up to a block end: with blocks of 256 and n = 300, the blocks 0..256
    // and 256..512 are both joined.
    if (c.start >= static_cast<uint64_t>(n)) break;
    const uint64_t bk = block_key(c.key, layer);
    auto it = pages_.find(bk);
    if (!pool_.contains(bk) || it == pages_.end()) return std::nullopt;
    ks.push_back(it->second.K);
    vs.push_back(it->second.V);
  }
  if (ks.size() == 1) return KVPair{ks[0], vs[0]};
  return KVPair{tn::concatenate(ks, 2), tn::concatenate(vs, 2)};
}

uint64_t KVPageArena::reusable_prefix(int layer, const std::vector<int32_t>& tokens) const {
  if (!is_paged(layer)) return 0;
  uint64_t n = 0;
  for (const ChunkKey& c : chunk_hash_keys(tokens, static_cast<uint64_t>(block_), 0)) {
    // Asks the pool alone, while load_prefix also needs the page in memory and so can still return
    // nothing for this length.
    if (!pool_.contains(block_key(c.key, layer))) break;
    n = c.end;
  }
  return n;
}

void KVPageArena::release(uint64_t s, int layers) {
  for (int layer = 0; layer < layers; ++layer) {
    auto it = sequences_.find(sl(s, layer));
    if (it == sequences_.end()) continue;
    // Moved out first, since erasing the entry destroys its list while drop_ref still needs the
    // references.
    std::vector<BlockRef> refs = std::move(it->second);
    sequences_.erase(it);
    for (const BlockRef& r : refs) drop_ref(r);
  }
}

bool KVPageArena::tiered(uint64_t bk) const { return tiers_ && tiers_->contains(bk); }

void KVPageArena::demote(uint64_t bk) {
  auto it = pages_.find(bk);
  if (it == pages_.end()) return;
  if (tiers_) {
    std::vector<uint8_t> packed = pack_kv_page(it->second);
    // A page that packs to nothing is not written to the tiers but may still leave memory, and its
    // state then has to be computed again.
    if (!packed.empty()) tiers_->put(bk, kv_storage_encode(std::move(packed)));
  }
  // A page still listed outside the pool stays where its listing can reach it.
  if (unpooled_.count(bk) == 0) erase_page(bk);
}

std::optional<KVPage> KVPageArena::fetch(uint64_t bk) const {
  if (auto it = pages_.find(bk); it != pages_.end()) return it->second;
  if (!tiers_) return std::nullopt;
  auto blob = tiers_->get(bk);
  if (!blob) return std::nullopt;
  auto plain = kv_storage_decode(*blob);
  if (!plain) return std::nullopt;
  return unpack_kv_page(*plain);
}

tn::array kv_realize(const tn::array& a) {
  tn::array c = tn::copy(a);
  c.eval();
  return c;
}

uint64_t kv_arena_memory_limit() {
  uint64_t default_mb = 2048;
  if (const RamBudgetPlan* plan = applied_ram_budget(); plan && plan->kv_pool_bytes >= (1u << 20))
    default_mb = plan->kv_pool_bytes >> 20;
  return kv_tier_env_mb("QETA_KV_MEM_MB", default_mb);
}

std::string kv_arena_model_identity(const std::string& model_dir) {
  if (model_dir.empty()) return "kvreuse";
  char buf[40];
  std::snprintf(buf, sizeof buf, "kvreuse@%016llx",
                static_cast<unsigned long long>(checkpoint_fingerprint(model_dir)));
  return buf;
}

namespace {

std::unique_ptr<KVPageArena>& reuse_arena_slot() {
  static std::unique_ptr<KVPageArena> arena;
  return arena;
}

int block_from_env() {
  const char* v = std::getenv("QETA_KV_BLOCK");
  if (v == nullptr || *v == '\0') return 256;
  // Text without a number parses as 0 and falls back to 256, as does a value above 16777216; "64x"
  // gives 64.
  long n = std::strtol(v, nullptr, 10);
  return (n < 1 || n > (1 << 24)) ? 256 : static_cast<int>(n);
}

}  // namespace

// config counts only when the slot is empty; later calls return the existing arena whatever they
// pass. 32 layers give 131072 blocks, and the 64-bit product is capped at 2^30 before it is
// narrowed to int.
KVPageArena& kv_reuse_arena(const ModelConfig& config) {
  auto& slot = reuse_arena_slot();
  if (!slot) {
    const int64_t capacity = static_cast<int64_t>(std::max(config.num_hidden_layers, 0)) * 4096;
    slot = std::make_unique<KVPageArena>(
        static_cast<int>(std::min<int64_t>(capacity, 1 << 30)), build_cache_type_map(config),
        kv_arena_model_identity(loaded_model_dir()), block_from_env());
  }
  return *slot;
}

bool kv_reuse_arena_exists() { return reuse_arena_slot() != nullptr; }

// References returned by kv_reuse_arena dangle after this, so none may be kept across a reset.
void kv_reuse_arena_reset() { reuse_arena_slot().reset(); }

void install_kv_reuse_arena_reset(const std::function<void(std::function<void()>)>& add_hook) {
  static std::once_flag once;
  // The first registrar wins and later ones are ignored; if add_hook throws, the flag stays unset
  // and the next call tries again.
  std::call_once(once, [&] { add_hook([] { kv_reuse_arena_reset(); }); });
}

}  // namespace quon
