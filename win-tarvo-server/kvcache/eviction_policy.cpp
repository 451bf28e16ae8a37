/*
 * Tracks cached keys, proposes which to evict and builds policies by name. OrderedKeys pairs a
 * list with a map of iterators into it, while LfuPolicy keeps heat and insertion serials in two
 * maps that must hold the same keys. Callers report inserts, accesses and erases; a proposed
 * victim stays tracked until it is erased. The built-in policies register during static
 * initialisation, and an unknown name falls back to LRU.
 */
#include "win-tarvo-server/kvcache/eviction_policy.h"

#include <algorithm>

namespace quon {

void OrderedKeys::push_back(uint64_t key) {
  order_.push_back(key);
  where_[key] = std::prev(order_.end());
}

void OrderedKeys::erase(uint64_t key) {
  auto it = where_.find(key);
  if (it == where_.end()) return;
  order_.erase(it->second);
  where_.erase(it);
}

void OrderedKeys::move_to_back(uint64_t key) {
  auto it = where_.find(key);
  if (it == where_.end() || std::next(it->second) == order_.end()) return;
  // Splicing relinks the node without copying it, so the iterator stored in where_ stays valid.
  order_.splice(order_.end(), order_, it->second);
}

std::optional<uint64_t> OrderedKeys::front() const {
  if (order_.empty()) return std::nullopt;
  return order_.front();
}

void LfuPolicy::note_insert(uint64_t key) {
  heat_[key] = 1.0;
  serial_[key] = next_serial_++;
}

void LfuPolicy::note_access(uint64_t key) {
  auto it = heat_.find(key);
  if (it != heat_.end()) it->second += 1.0;
}

void LfuPolicy::note_erase(uint64_t key) {
  heat_.erase(key);
  serial_.erase(key);
  if (sticky_ == key) sticky_.reset();
  // Ageing is driven by erases, not by time: a remaining key of heat 10 drops to 9, then to 8.1.
  for (auto& [k, h] : heat_) h *= 0.9;
}

std::optional<uint64_t> LfuPolicy::victim() {
  if (heat_.empty()) {
    sticky_.reset();
    return std::nullopt;
  }
  uint64_t best = 0;
  double best_heat = 0;
  uint64_t best_serial = 0;
  bool have = false;
  for (const auto& [k, h] : heat_) {
    uint64_t s = serial_.at(k);
    // On equal heat the earlier insert wins, so the choice does not depend on the map's iteration
    // order.
    if (!have || h < best_heat || (h == best_heat && s < best_serial)) {
      best = k;
      best_heat = h;
      best_serial = s;
      have = true;
    }
  }
  if (sticky_) {
    auto it = heat_.find(*sticky_);
    // With a coldest heat of 2, the earlier proposal stands while its own heat is below 1.25 * 2 +
    // 4 = 6.5.
    if (it != heat_.end() && it->second < 1.25 * best_heat + 4.0) return *sticky_;
  }
  sticky_ = best;
  return best;
}

double LfuPolicy::heat(uint64_t key) const {
  auto it = heat_.find(key);
  return it == heat_.end() ? 0.0 : it->second;
}

KVEvictionRegistry& KVEvictionRegistry::instance() {
  // Built on first use, so it exists before the static registrars below call it.
  static KVEvictionRegistry registry;
  return registry;
}

void KVEvictionRegistry::reg(const std::string& name, Factory factory) {
  factories_[name] = std::move(factory);
}

bool KVEvictionRegistry::has(const std::string& name) const { return factories_.count(name) > 0; }

std::unique_ptr<KVEvictionPolicy> KVEvictionRegistry::make(const std::string& name) const {
  auto it = factories_.find(name);
  if (it == factories_.end()) return nullptr;
  return it->second();
}

std::vector<std::string> KVEvictionRegistry::names() const {
  std::vector<std::string> out;
  for (const auto& [name, f] : factories_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

std::unique_ptr<KVEvictionPolicy> make_eviction_policy(const std::string& name) {
  auto p = KVEvictionRegistry::instance().make(name);
  if (!p) p = std::make_unique<LruPolicy>();
  return p;
}

namespace {

template <typename P>
struct PolicyRegistrar {
  explicit PolicyRegistrar(const char* name) {
    KVEvictionRegistry::instance().reg(name, [] { return std::make_unique<P>(); });
  }
};

const PolicyRegistrar<FifoPolicy> fifo_registrar("fifo");
const PolicyRegistrar<LfuPolicy> lfu_registrar("lfu");
const PolicyRegistrar<LruPolicy> lru_registrar("lru");
const PolicyRegistrar<NoopPolicy> noop_registrar("noop");

}  // namespace

}  // namespace quon
