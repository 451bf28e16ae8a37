// Session snapshot store with a byte budget and model ownership.
#include "win-tarvo-server/generate/state/session_store.h"

#include <algorithm>
#include <cstdlib>

#include "win-tarvo-server/model/model_config.h"

namespace quon {
namespace {

constexpr uint64_t kDefaultBudget = 4ull << 30;

// The whole text must be one decimal number: "4096" gives 4096, while "4g" leaves end at the "g"
// and falls back to the default, as do an unset, empty or zero value.
uint64_t budget_from_env() {
  const char* v = std::getenv("QETA_SESSION_STORE_BYTES");
  if (v == nullptr || *v == '\0') return kDefaultBudget;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  if (end == v || *end != '\0' || n == 0) return kDefaultBudget;
  return n;
}

}  // namespace

SessionStore& SessionStore::instance() {
  static SessionStore* store = new SessionStore();  // snapshots hold arrays: never destroyed
  return *store;
}

SessionStore::SessionStore() : budget_(budget_from_env()) {}

// The caller holds mu_. The byte count and list position live inside the entry, so both are used
// before entries_.erase destroys it.
void SessionStore::erase_locked(std::unordered_map<std::string, Entry>::iterator it) {
  held_ -= it->second.bytes;
  lru_.erase(it->second.lru);
  entries_.erase(it);
}

void SessionStore::sync_model_locked() {
  // Entries of the model loaded before are of no use to this one: drop them all at once.
  const std::string current = loaded_model_dir();
  // The same directory loaded again compares equal here and drops nothing; that case relies on
  // clear().
  if (current == model_) return;
  entries_.clear();
  lru_.clear();
  held_ = 0;
  model_ = current;
}

// splice relinks the node without copying it, so the iterator kept in e.lru stays valid.
void SessionStore::touch_locked(Entry& e) { lru_.splice(lru_.begin(), lru_, e.lru); }

// Each identifier in lru_ has an entry, so find cannot miss. With a budget of 10, 12 held and 3 at
// the back, one removal leaves 9 and the loop stops.
void SessionStore::shrink_locked() {
  while (held_ > budget_ && !lru_.empty()) erase_locked(entries_.find(lru_.back()));
}

std::shared_ptr<ArchCacheSnapshot> SessionStore::get(const std::string& id, int32_t* position,
                                                     std::vector<int32_t>* tokens) {
  std::lock_guard<std::mutex> lock(mu_);
  sync_model_locked();
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  touch_locked(it->second);
  if (position != nullptr) *position = it->second.position;
  if (tokens != nullptr) *tokens = it->second.tokens;
  return it->second.snapshot;
}

void SessionStore::put(const std::string& id, std::shared_ptr<ArchCacheSnapshot> snapshot,
                       int32_t position, std::vector<int32_t> tokens) {
  std::lock_guard<std::mutex> lock(mu_);
  sync_model_locked();
  auto old = entries_.find(id);
  // Removing the old entry first keeps its bytes from being counted twice. It also means that a
  // replacement too large for the budget leaves the identifier with no entry.
  if (old != entries_.end()) erase_locked(old);
  const uint64_t bytes = snapshot ? snapshot->bytes : 0;
  if (bytes > budget_) return;
  lru_.push_front(id);
  Entry e;
  e.snapshot = std::move(snapshot);
  e.position = position;
  e.tokens = std::move(tokens);
  e.bytes = bytes;
  // Must follow push_front, which made this identifier the first node.
  e.lru = lru_.begin();
  entries_.emplace(id, std::move(e));
  held_ += bytes;
  // The new entry is at the front and fits the budget alone, so older entries go and it stays.
  shrink_locked();
}

std::shared_ptr<ArchCacheSnapshot> SessionStore::best_prefix(const std::vector<int32_t>& prompt,
                                                             int32_t* position,
                                                             std::vector<int32_t>* tokens) {
  std::lock_guard<std::mutex> lock(mu_);
  sync_model_locked();
  Entry* best = nullptr;
  // Most recently used first, so a tie goes to the fresher entry.
  for (const std::string& id : lru_) {
    Entry& e = entries_.find(id)->second;
    // The size test makes the prefix strict and also keeps std::equal from reading past the end of
    // prompt.
    if (!e.snapshot || e.tokens.empty() || e.tokens.size() >= prompt.size()) continue;
    if (!std::equal(e.tokens.begin(), e.tokens.end(), prompt.begin())) continue;
    // Strictly greater, so the first of two equally long matches is kept.
    if (best == nullptr || e.tokens.size() > best->tokens.size()) best = &e;
  }
  if (best == nullptr) return nullptr;
  touch_locked(*best);
  if (position != nullptr) *position = best->position;
  if (tokens != nullptr) *tokens = best->tokens;
  return best->snapshot;
}

void SessionStore::evict(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(id);
  if (it != entries_.end()) erase_locked(it);
}

void SessionStore::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.clear();
  lru_.clear();
  held_ = 0;
}

void SessionStore::set_byte_budget(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  // A lowered budget takes effect at once: shrink_locked evicts here without waiting for the next
  // put.
  budget_ = bytes;
  shrink_locked();
}

uint64_t SessionStore::byte_budget() const {
  std::lock_guard<std::mutex> lock(mu_);
  return budget_;
}

uint64_t SessionStore::bytes_held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

size_t SessionStore::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

}  // namespace quon
