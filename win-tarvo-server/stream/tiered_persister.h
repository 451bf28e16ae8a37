// A memory tier in front of another persister: groups loaded once are kept in a least-recently-
// used cache that counts groups, not bytes.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "win-tarvo-server/stream/persister.h"
#include "win-tarvo-server/stream/stream_settings.h"

namespace quon {

// Holds at most `capacity` weight maps (capacity at least 1). The cached maps share their
// arrays with the maps handed out: copying a map copies handles, never tensor data.
class LRULayerCache {
 public:
  explicit LRULayerCache(uint64_t capacity);

  uint64_t size() const { return entries_.size(); }
  uint64_t capacity() const { return capacity_; }
  // A hit makes the group the most recently used and returns a copy of its map; a miss changes
  // nothing.
  std::optional<WeightMap> get(const std::string& group);
  // A held group gets the new map and becomes most recently used, evicting nothing; a new group
  // first evicts the least recently used one when the cache is full.
  void put(const std::string& group, WeightMap weights);
  void evict(const std::string& group);
  void clear();

 private:
  struct Entry {
    WeightMap weights;
    std::list<std::string>::iterator pos;
  };
  uint64_t capacity_;
  std::list<std::string> order_;  // front: most recently used
  std::unordered_map<std::string, Entry> entries_;
};

// Answers a group from the cache when it is held, else loads it through the wrapped persister
// and caches it. Changes the cache on every load: one caller at a time.
class TieredPersister : public ModelPersister {
 public:
  TieredPersister(std::unique_ptr<ModelPersister> inner, uint64_t capacity);
  // The cache goes first, then the wrapped persister.
  ~TieredPersister() override;

  // A failed load propagates and leaves the cache as it was.
  WeightMap load_layer(const std::string& group) override;
  // The wrapped persister's answer; the cache is not consulted.
  bool split_exists(const std::string& group) override;
  uint64_t cache_size() const { return cache_.size(); }

 private:
  std::unique_ptr<ModelPersister> inner_;
  LRULayerCache cache_;
};

}  // namespace quon
