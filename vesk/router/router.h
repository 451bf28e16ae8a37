// The job router: one pool of probed inference endpoints per process, placement of "auto"
// sub-agent jobs on the best eligible one, and each node's fair, bounded queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "vesk/router/descriptor.h"
#include "vesk/util/error.h"

namespace vesk::router {

using descriptor::Declared;

struct Caps {
  std::vector<std::string> roles;
  std::vector<std::string> models;
  std::uint64_t free_mem_bytes = 0;
  float decode_tps = 0.0F;
  float prefill_tps = 0.0F;
  std::uint32_t ctx_len = 0;
  std::uint32_t latency_ms = 0;
  std::uint32_t slots = 0;
  std::uint32_t lanes = 0;
  float cost_per_mtok = 0.0F;
  bool tool_calls = false;
  bool reachable = false;
};

struct Entry {
  std::string job;
  std::string key;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::uint32_t rank = 0;
};

struct Node {
  Declared declared;
  Caps caps;
  std::vector<Entry> queue;
  // max(slots, 1): a node that reports no slots still runs one job.
  std::uint32_t effective_slots() const { return caps.slots == 0 ? 1 : caps.slots; }
  std::uint32_t running() const;
  std::uint32_t waiting() const;
};

struct Need {
  std::string role = "worker";
  std::uint32_t min_ctx = 0;
  bool requires_tools = false;
  bool latency_sensitive = false;
};

enum class Tier { Real, Throughput, Illusion };
const char* tier_name(Tier t);
Tier tier_of(const Caps& caps);

struct Placement {
  std::string node_id;
  std::string provider;
  std::string model;
  std::string url;
  Tier tier = Tier::Illusion;
};

struct RunState {
  struct Running {
    std::string node_id;
    Tier tier;
  };
  struct Queued {
    std::uint32_t depth;
  };
  struct Interleaved {};
  std::variant<Running, Queued, Interleaved> value;
  std::string display() const;
};

struct QueueFull {
  std::string node_id;
  std::uint32_t depth = 0;
  std::uint32_t limit = 0;
  std::string display() const;
};

struct NodeStatus {
  std::string id;
  std::uint32_t queued = 0;
  std::uint32_t active = 0;
  std::uint32_t waiting = 0;
  std::uint32_t free = 0;
  std::optional<Tier> tier;  // none: idle
};
struct RuntimeStatus {
  std::vector<NodeStatus> rows;
  std::uint32_t queued = 0;
  std::uint32_t active = 0;
  std::uint32_t waiting = 0;
  std::uint32_t free = 0;
  std::string display() const;
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual Result<Caps> probe(const Declared& d) = 0;
};
struct AdapterDef {
  const char* name;
  std::unique_ptr<Adapter> (*make)();
};
// Registration before main: a namespace-scope `static const AdapterRegistration r{{...}};`.
struct AdapterRegistration {
  explicit AdapterRegistration(AdapterDef def);
};
namespace adapter {
std::unique_ptr<Adapter> find_adapter(std::string_view name);
}

namespace registry::gates::eligible {
bool eligible(const Need& need, const Node& node);
}

struct DefaultPolicy {
  static float score(const Need& need, const Caps& caps, std::uint32_t waiting);
};

inline constexpr const char* kNoEligible =
    "router: no eligible endpoint for need (pool empty or all gated out)";

class VeskRouter {
 public:
  VeskRouter() = default;

  // Loads, probes and registers the descriptors once per process.
  void ensure_loaded(std::ostream& err);
  void reload(std::ostream& err);
  void register_node(const Declared& d, Caps caps);
  bool loaded() const { return loaded_; }

  Result<Placement> pick(const Need& need) const;
  std::optional<QueueFull> admit(const std::string& job, const std::string& key,
                                 const std::string& node_id,
                                 std::optional<std::chrono::steady_clock::duration> ttl);
  std::optional<std::uint32_t> admission_limit(const std::string& node_id) const;
  void track_start(const std::string& job, const std::string& node_id);
  void track_end(const std::string& job);
  bool cancel(const std::string& job);
  std::vector<std::string> sweep_expired(std::chrono::steady_clock::time_point now);
  std::optional<RunState> state(const std::string& job) const;
  RuntimeStatus status() const;

  const std::unordered_map<std::string, Node>& nodes() const { return nodes_; }

  // Descriptors in place of the endpoint directory's (tests).
  std::function<std::vector<Declared>(std::ostream&)> descriptor_source;

 private:
  std::unordered_map<std::string, Node> nodes_;
  bool loaded_ = false;
};

// The process-wide router and its lock; every use holds the lock.
struct Global {
  std::mutex mutex;
  VeskRouter router;
};
Global& global();

namespace splice {
// Nothing unless the provider is exactly "auto"; then places the job, prints the routing line,
// switches its provider (and an empty model) and admits it. The tracking key, or pick's error.
Result<std::optional<std::string>> route_job(std::string& provider, std::string& model,
                                             const std::string& label, std::ostream& err);
void route_done(const std::string& key);
}  // namespace splice

}  // namespace vesk::router
