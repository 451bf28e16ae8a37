// A bounded per-layer set of resident mixture-of-experts experts, loaded on demand through the
// architecture's loader, the experts pinned in memory for good beside it, and the reduction of a
// batch's routed ids to the distinct experts.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "win-tarvo-server/foundation/mx.h"

namespace quon {

// Produces one expert's array for one tensor-name suffix (the array may still be unevaluated).
using ExpertLoader =
    std::function<mx::array(int32_t layer, const std::string& suffix, int32_t expert)>;

// A (layer, expert) pair as a hash-map key.
using LayerExpert = std::pair<int32_t, int32_t>;
struct LayerExpertHash {
  size_t operator()(const LayerExpert& k) const noexcept {
    return std::hash<uint64_t>()((static_cast<uint64_t>(static_cast<uint32_t>(k.first)) << 32) |
                                 static_cast<uint32_t>(k.second));
  }
};

// Experts held in memory for good, outside any recency order.
class PinStore {
 public:
  using Arrays = std::unordered_map<std::string, mx::array>;

  // Loads every suffix of an expert not pinned yet; a pinned one is left alone (no loader call).
  // A repeated suffix keeps its first array, though the loader is called for the repeat too.
  void pin(int32_t layer, int32_t expert, const std::vector<std::string>& suffixes,
           const ExpertLoader& loader);
  // Unpins `out` (when pinned) with its arrays, then pins `in`.
  void swap(int32_t layer, int32_t out, int32_t in, const std::vector<std::string>& suffixes,
            const ExpertLoader& loader);
  bool is_pinned(int32_t layer, int32_t expert) const;
  // Throws std::out_of_range when the expert is not pinned or lacks the suffix.
  const mx::array& slot(int32_t layer, int32_t expert, const std::string& suffix) const;
  // The layer's pinned experts in hash-map order.
  std::vector<int32_t> pinned_ids(int32_t layer) const;
  // Distinct layers with a pinned expert, ascending.
  std::vector<int32_t> pinned_layers() const;
  size_t size() const { return pinned_.size(); }

 private:
  std::unordered_map<LayerExpert, Arrays, LayerExpertHash> pinned_;
};

// Recency of one layer's experts: front is the most recently used.
class ExpertLru {
 public:
  explicit ExpertLru(int32_t capacity) : capacity_(capacity <= 0 ? 1 : capacity) {}

  struct Touch {
    bool hit = false;
    int32_t evicted = -1;  // the id pushed out, or -1
  };
  Touch touch(int32_t id);
  bool contains(int32_t id) const { return index_.count(id) != 0; }
  int32_t size() const { return static_cast<int32_t>(order_.size()); }
  // Most recent first.
  std::vector<int32_t> ids() const { return {order_.begin(), order_.end()}; }

 private:
  int32_t capacity_;
  std::list<int32_t> order_;
  std::unordered_map<int32_t, std::list<int32_t>::iterator> index_;
};

struct ExpertBatch {
  std::vector<int32_t> ids;                    // distinct, ascending
  std::unordered_map<int32_t, int32_t> index;  // id -> position in ids
};
ExpertBatch expert_batch_union(const std::vector<int32_t>& ids);

class ExpertCache {
 public:
  using Loader = ExpertLoader;

  struct Layer {
    explicit Layer(int32_t capacity) : lru(capacity) {}
    ExpertLru lru;
    std::unordered_map<int32_t, std::unordered_map<std::string, mx::array>> experts;
  };

  ExpertCache(int32_t capacity, Loader loader)
      : capacity_(capacity <= 0 ? 1 : capacity), loader_(std::move(loader)) {}

  int32_t capacity() const { return capacity_; }
  Layer& layer_of(int32_t layer);
  // Ids the layer's recency order tracks; 0 for a layer never used.
  int32_t resident(int32_t layer) const;
  // Experts whose arrays the layer holds between calls.
  int32_t held(int32_t layer) const;

  // For each suffix, in order, the arrays of every id, in order. Ids pinned in `pins` come from
  // the pin store without touching the recency order. Misses are loaded and all arrays loaded by
  // this call are evaluated together; an expert the recency order drops keeps
  // its arrays while it belongs to this call's ids, and lets them go when the call returns (the
  // result still holds them), so a layer never holds more than the capacity between calls.
  std::vector<std::vector<mx::array>> resolve(int32_t layer, const std::vector<int32_t>& ids,
                                              const std::vector<std::string>& suffixes);

  // Drops every layer and its experts, so arrays of a model that is gone are never handed out.
  void clear() { layers_.clear(); }

  // Not owned; null unless a pin store is attached.
  PinStore* pins = nullptr;
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t evictions = 0;
  uint64_t pinned_hits = 0;

 private:
  int32_t capacity_;
  Loader loader_;
  std::unordered_map<int32_t, Layer> layers_;
};

}  // namespace quon
