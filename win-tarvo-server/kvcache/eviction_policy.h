// Victim choice of the host tier: a policy tracks the keys it holds and proposes the next one to
// move down; it never removes anything itself.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quon {

class KVEvictionPolicy {
 public:
  virtual ~KVEvictionPolicy() = default;
  // Only for a key the policy does not track.
  virtual void note_insert(uint64_t key) = 0;
  virtual void note_access(uint64_t key) = 0;
  // After acting on a victim, the caller erases it.
  virtual void note_erase(uint64_t key) = 0;
  virtual std::optional<uint64_t> victim() = 0;
  virtual const char* name() const = 0;
};

// Keys in order, oldest first, with constant-time removal and moves.
class OrderedKeys {
 public:
  void push_back(uint64_t key);
  void erase(uint64_t key);
  void move_to_back(uint64_t key);
  std::optional<uint64_t> front() const;

 private:
  std::list<uint64_t> order_;
  std::unordered_map<uint64_t, std::list<uint64_t>::iterator> where_;
};

class FifoPolicy : public KVEvictionPolicy {
 public:
  void note_insert(uint64_t key) override { keys_.push_back(key); }
  void note_access(uint64_t) override {}
  void note_erase(uint64_t key) override { keys_.erase(key); }
  std::optional<uint64_t> victim() override { return keys_.front(); }
  const char* name() const override { return "fifo"; }

 private:
  OrderedKeys keys_;
};

class LruPolicy : public KVEvictionPolicy {
 public:
  void note_insert(uint64_t key) override { keys_.push_back(key); }
  void note_access(uint64_t key) override { keys_.move_to_back(key); }
  void note_erase(uint64_t key) override { keys_.erase(key); }
  std::optional<uint64_t> victim() override { return keys_.front(); }
  const char* name() const override { return "lru"; }

 private:
  OrderedKeys keys_;
};

// Least frequently used with ageing; a proposal sticks until its key is clearly warmer than the
// coldest one, so a victim is not swapped for every small change of heat.
class LfuPolicy : public KVEvictionPolicy {
 public:
  void note_insert(uint64_t key) override;
  void note_access(uint64_t key) override;
  void note_erase(uint64_t key) override;
  std::optional<uint64_t> victim() override;
  const char* name() const override { return "lfu"; }
  double heat(uint64_t key) const;

 private:
  std::unordered_map<uint64_t, double> heat_;
  std::unordered_map<uint64_t, uint64_t> serial_;
  uint64_t next_serial_ = 0;
  std::optional<uint64_t> sticky_;
};

// Never demotes: pages that do not fit the host tier go straight to disk.
class NoopPolicy : public KVEvictionPolicy {
 public:
  void note_insert(uint64_t) override {}
  void note_access(uint64_t) override {}
  void note_erase(uint64_t) override {}
  std::optional<uint64_t> victim() override { return std::nullopt; }
  const char* name() const override { return "noop"; }
};

class KVEvictionRegistry {
 public:
  using Factory = std::function<std::unique_ptr<KVEvictionPolicy>()>;
  static KVEvictionRegistry& instance();
  void reg(const std::string& name, Factory factory);
  bool has(const std::string& name) const;
  std::unique_ptr<KVEvictionPolicy> make(const std::string& name) const;
  std::vector<std::string> names() const;

 private:
  std::unordered_map<std::string, Factory> factories_;
};

// The registered policy of that name, else a new LruPolicy.
std::unique_ptr<KVEvictionPolicy> make_eviction_policy(const std::string& name);

}  // namespace quon
