// The memory tier of weight streaming.
#include "win-tarvo-server/stream/tiered_persister.h"

namespace quon {

// Keeps recently loaded weight groups in memory so that repeated loads skip the wrapped persister.
// The map finds an entry and the list holds the order of use; each entry stores its list position,
// so both must change together. TieredPersister asks the cache first and fills it after a
// successful load.
LRULayerCache::LRULayerCache(uint64_t capacity) : capacity_(capacity) {}

std::optional<WeightMap> LRULayerCache::get(const std::string& group) {
  const auto it = entries_.find(group);
  if (it == entries_.end()) return std::nullopt;
  // Splicing moves the node without invalidating its iterator, so the stored position stays
  // correct.
  order_.splice(order_.begin(), order_, it->second.pos);
  return it->second.weights;
}

void LRULayerCache::put(const std::string& group, WeightMap weights) {
  if (const auto it = entries_.find(group); it != entries_.end()) {
    it->second.weights = std::move(weights);
    order_.splice(order_.begin(), order_, it->second.pos);
    return;
  }
  if (!order_.empty() && entries_.size() >= capacity_) {
    // The map entry goes first because its key is read from the list node that the next line
    // destroys.
    entries_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(group);
  entries_.emplace(group, Entry{std::move(weights), order_.begin()});
}

void LRULayerCache::evict(const std::string& group) {
  const auto it = entries_.find(group);
  if (it == entries_.end()) return;
  order_.erase(it->second.pos);
  entries_.erase(it);
}

void LRULayerCache::clear() {
  entries_.clear();
  order_.clear();
}

TieredPersister::TieredPersister(std::unique_ptr<ModelPersister> inner, uint64_t capacity)
    : inner_(std::move(inner)), cache_(capacity) {}

TieredPersister::~TieredPersister() = default;

WeightMap TieredPersister::load_layer(const std::string& group) {
  if (std::optional<WeightMap> hit = cache_.get(group)) return std::move(*hit);
  WeightMap loaded = inner_->load_layer(group);
  cache_.put(group, loaded);
  return loaded;
}

bool TieredPersister::split_exists(const std::string& group) { return inner_->split_exists(group); }

}  // namespace quon
