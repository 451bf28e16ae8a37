// The process-wide store of session snapshots: per session identifier, the saved attention
// state after a prompt prefix, the prefix's length and its tokens. Entries are budgeted by
// their snapshots' bytes (least recently used go first) and belong to the model that saved
// them: a lookup never returns an entry of another model, and a model load empties the store.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "win-tarvo-server/generate/arch_registry.h"

namespace quon {

class SessionStore {
 public:
  static SessionStore& instance();

  // Null, with the places untouched, when the identifier has no entry of the loaded model;
  // otherwise the entry's snapshot (which may itself be null), and each place that is given
  // receives the entry's position or a copy of its tokens.
  std::shared_ptr<ArchCacheSnapshot> get(const std::string& id, int32_t* position = nullptr,
                                         std::vector<int32_t>* tokens = nullptr);
  std::shared_ptr<ArchCacheSnapshot> get(const std::string& id, int32_t& position,
                                         std::vector<int32_t>& tokens) {
    return get(id, &position, &tokens);
  }
  // Replaces snapshot, position and tokens of the identifier's entry together.
  void put(const std::string& id, std::shared_ptr<ArchCacheSnapshot> snapshot, int32_t position,
           std::vector<int32_t> tokens);
  // The longest stored token list that is a strict, non-empty prefix of `prompt`.
  // The places are filled as by get, and only when there is such an entry.
  std::shared_ptr<ArchCacheSnapshot> best_prefix(const std::vector<int32_t>& prompt,
                                                 int32_t* position = nullptr,
                                                 std::vector<int32_t>* tokens = nullptr);
  std::shared_ptr<ArchCacheSnapshot> best_prefix(const std::vector<int32_t>& prompt,
                                                 int32_t& position, std::vector<int32_t>& tokens) {
    return best_prefix(prompt, &position, &tokens);
  }
  // Removes the identifier's entry; an unknown identifier changes nothing.
  void evict(const std::string& id);
  // Empties the store. The server calls it from the per-load reset hook, so that every load and
  // unload (a reload of the same directory included) starts without the previous model's
  // snapshots; the store also empties itself at its first use after the model directory changed.
  void clear();

  // QETA_SESSION_STORE_BYTES when set to a positive number, else 4 GiB. A snapshot larger than
  // the whole budget is not kept.
  void set_byte_budget(uint64_t bytes);
  uint64_t byte_budget() const;
  uint64_t bytes_held() const;
  size_t size() const;

 private:
  SessionStore();
  struct Entry {
    std::shared_ptr<ArchCacheSnapshot> snapshot;
    int32_t position = 0;
    std::vector<int32_t> tokens;
    uint64_t bytes = 0;
    std::list<std::string>::iterator lru;
  };
  void erase_locked(std::unordered_map<std::string, Entry>::iterator it);
  void sync_model_locked();
  void touch_locked(Entry& e);
  void shrink_locked();

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> lru_;  // most recently used first
  uint64_t budget_;
  uint64_t held_ = 0;
  std::string model_;  // the loaded model directory the entries belong to
};

}  // namespace quon
