// The per-layer expert cache and the batch union of routed ids.
#include "win-tarvo-server/stream/moe/expert_cache.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <stdexcept>
#include <unordered_set>

namespace quon {

// Serves expert arrays from two stores: pinned experts, which stay until swapped out, and a
// per-layer cache bounded by recency. A resolve call walks the ids once to update recency and load
// misses, evaluates the new arrays together, then walks the ids again to build the result and
// finally trims the layer. Both walks ask the pin store first, so pins must not change during a
// call. Recency and arrays live in separate containers of a layer, and resolve keeps them in step.
void PinStore::pin(int32_t layer, int32_t expert, const std::vector<std::string>& suffixes,
                   const ExpertLoader& loader) {
  const LayerExpert key{layer, expert};
  if (pinned_.count(key) != 0) return;
  Arrays& arrays = pinned_[key];
  for (const std::string& suffix : suffixes) {
    mx::array a = loader(layer, suffix, expert);
    arrays.emplace(suffix, std::move(a));
  }
}

void PinStore::swap(int32_t layer, int32_t out, int32_t in,
                    const std::vector<std::string>& suffixes, const ExpertLoader& loader) {
  // The old arrays are released before the loader runs, so the store never holds both experts at
  // once. If `in` is pinned already, pin returns early and the layer ends up with one pin fewer.
  pinned_.erase(LayerExpert{layer, out});
  pin(layer, in, suffixes, loader);
}

bool PinStore::is_pinned(int32_t layer, int32_t expert) const {
  return pinned_.count(LayerExpert{layer, expert}) != 0;
}

const mx::array& PinStore::slot(int32_t layer, int32_t expert, const std::string& suffix) const {
  // The reference stays valid while other experts are pinned, but dies when this one is swapped
  // out.
  return pinned_.at(LayerExpert{layer, expert}).at(suffix);
}

std::vector<int32_t> PinStore::pinned_ids(int32_t layer) const {
  std::vector<int32_t> ids;
  for (const auto& [key, arrays] : pinned_) {
    if (key.first == layer) ids.push_back(key.second);
  }
  return ids;
}

std::vector<int32_t> PinStore::pinned_layers() const {
  std::vector<int32_t> layers;
  for (const auto& [key, arrays] : pinned_) layers.push_back(key.first);
  // Each pinned expert contributes its layer, and std::unique drops only neighbouring repeats, so
  // the sort must come first: 5, 2, 5 becomes 2, 5.
  std::sort(layers.begin(), layers.end());
  layers.erase(std::unique(layers.begin(), layers.end()), layers.end());
  return layers;
}

ExpertLru::Touch ExpertLru::touch(int32_t id) {
  Touch t;
  if (auto it = index_.find(id); it != index_.end()) {
    // Splicing moves the node without invalidating its iterator, so index_ needs no update.
    order_.splice(order_.begin(), order_, it->second);
    t.hit = true;
    return t;
  }
  // The capacity is at least 1, so a full list has a back element. With capacity 2 and order [2,
  // 1], touching 7 evicts 1 and leaves [7, 2].
  if (static_cast<int32_t>(order_.size()) >= capacity_) {
    t.evicted = order_.back();
    index_.erase(t.evicted);
    order_.pop_back();
  }
  order_.push_front(id);
  index_[id] = order_.begin();
  return t;
}

ExpertBatch expert_batch_union(const std::vector<int32_t>& ids) {
  ExpertBatch b;
  b.ids = ids;
  std::sort(b.ids.begin(), b.ids.end());
  b.ids.erase(std::unique(b.ids.begin(), b.ids.end()), b.ids.end());
  // Maps a routed id to its position among the distinct ones: {7, 3, 7, 1} gives ids {1, 3, 7} and
  // index[7] = 2.
  for (size_t i = 0; i < b.ids.size(); ++i) b.index[b.ids[i]] = static_cast<int32_t>(i);
  return b;
}

ExpertCache::Layer& ExpertCache::layer_of(int32_t layer) {
  auto it = layers_.find(layer);
  // Creates the layer on first use. The reference survives later insertions of other layers, but
  // not clear().
  if (it == layers_.end()) it = layers_.emplace(layer, Layer(capacity_)).first;
  return it->second;
}

int32_t ExpertCache::resident(int32_t layer) const {
  auto it = layers_.find(layer);
  return it == layers_.end() ? 0 : it->second.lru.size();
}

int32_t ExpertCache::held(int32_t layer) const {
  auto it = layers_.find(layer);
  return it == layers_.end() ? 0 : static_cast<int32_t>(it->second.experts.size());
}

std::vector<std::vector<mx::array>> ExpertCache::resolve(int32_t layer,
                                                         const std::vector<int32_t>& ids,
                                                         const std::vector<std::string>& suffixes) {
  Layer& slot = layer_of(layer);
  const std::unordered_set<int32_t> batch(ids.begin(), ids.end());
  std::vector<mx::array> loaded;
  auto pinned = [&](int32_t id) { return pins != nullptr && pins->is_pinned(layer, id); };
  for (int32_t id : ids) {
    if (pinned(id)) {
      ++pinned_hits;
      continue;
    }
    const ExpertLru::Touch t = slot.lru.touch(id);
    // An evicted id that belongs to this call keeps its arrays for the second walk and is not
    // counted. With order [1, 2] and ids {5, 2}, 5 pushes out 2, which stays, then 2 misses and
    // pushes out 1, which goes.
    if (t.evicted >= 0 && batch.count(t.evicted) == 0) {
      slot.experts.erase(t.evicted);
      ++evictions;
    }
    if (t.hit) {
      // A hit loads nothing, so later calls may ask only for suffixes that the expert's first load
      // covered.
      ++hits;
      continue;
    }
    ++misses;
    auto& entry = slot.experts[id];
    for (const std::string& suffix : suffixes) {
      mx::array a = loader_(layer, suffix, id);
      // An expert kept by the batch rule still has its array here; emplace then keeps the old one
      // and the newly loaded one is dropped unevaluated.
      auto [it, inserted] = entry.emplace(suffix, std::move(a));
      if (inserted) loaded.push_back(it->second);
    }
  }
  if (!loaded.empty()) mx::eval(loaded);

  std::vector<std::vector<mx::array>> out(suffixes.size());
  for (size_t s = 0; s < suffixes.size(); ++s) {
    out[s].reserve(ids.size());
    for (int32_t id : ids) {
      if (pinned(id)) {
        out[s].push_back(pins->slot(layer, id, suffixes[s]));
        continue;
      }
      auto e = slot.experts.find(id);
      // Happens when recency still tracks an id whose arrays were removed through layer_of: the
      // touch is a hit, so nothing was loaded.
      if (e == slot.experts.end()) {
        std::fprintf(stderr,
                     "[expert-cache] CRASH: layer=%d expert=%d missing from slots (suffix=%s, "
                     "ids_size=%zu)\n",
                     layer, id, suffixes[s].c_str(), ids.size());
        throw std::out_of_range("expert slot missing after batch-protect");
      }
      auto a = e->second.find(suffixes[s]);
      // Happens when an earlier load threw between two suffixes, leaving the expert tracked with
      // only some of its arrays.
      if (a == e->second.end()) {
        std::fprintf(stderr,
                     "[expert-cache] CRASH: layer=%d expert=%d suffix=%s missing from slot (have "
                     "%zu keys)\n",
                     layer, id, suffixes[s].c_str(), e->second.size());
        throw std::out_of_range("expert suffix missing");
      }
      out[s].push_back(a->second);
    }
  }
  // Experts of this call that the recency order no longer tracks live on in the result only:
  // held here they would pile up past the capacity with every wide batch, while a later
  // request of one is a miss and loads it again anyway.
  if (static_cast<int32_t>(slot.experts.size()) > slot.lru.size()) {
    // With capacity 2 and ids 1 to 4, recency ends as [4, 3], so 1 and 2 are erased here.
    for (auto it = slot.experts.begin(); it != slot.experts.end();) {
      it = slot.lru.contains(it->first) ? std::next(it) : slot.experts.erase(it);
    }
  }
  return out;
}

}  // namespace quon
