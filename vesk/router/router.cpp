/*
 * Keeps a pool of probed nodes, picks one for a job and holds a queue per node. A job's place in
 * that queue is its whole state: positions below effective_slots() run, those behind wait.
 * Reloading turns descriptors into nodes through the registered adapters; picking filters them
 * with the eligibility gates and compares scores; admission inserts an entry, and ending,
 * cancelling or expiry removes it. No step starts a waiting job, since it moves up when an entry
 * ahead of it goes. The router takes no lock itself, so the splice functions hold the global mutex
 * around their calls.
 */
#include "vesk/router/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

namespace vesk::router {

// With three entries and no reported slots, one runs and two wait.
std::uint32_t Node::running() const {
  return std::min<std::uint32_t>(static_cast<std::uint32_t>(queue.size()), effective_slots());
}
std::uint32_t Node::waiting() const {
  const auto l = static_cast<std::uint32_t>(queue.size());
  // The comparison comes first because the unsigned subtraction would wrap when the queue is
  // shorter than the slots.
  return l > effective_slots() ? l - effective_slots() : 0;
}

const char* tier_name(Tier t) {
  switch (t) {
    case Tier::Real:
      return "Real";
    case Tier::Throughput:
      return "Throughput";
    case Tier::Illusion:
      return "Illusion";
  }
  // Reached only by a value outside the enumerators.
  return "Illusion";
}

// Uses the reported slots, so 0 and 1 both give Illusion. Real is not produced here.
Tier tier_of(const Caps& caps) { return caps.slots >= 2 ? Tier::Throughput : Tier::Illusion; }

std::string RunState::display() const {
  if (const auto* r = std::get_if<Running>(&value)) {
    return fmt::format("running on {} ({})", r->node_id, tier_name(r->tier));
  }
  if (const auto* q = std::get_if<Queued>(&value)) {
    return fmt::format("queued (depth {}) \u2014 waiting, not parallel", q->depth);
  }
  return "interleaved \u2014 streaming pane, zero speedup";
}

std::string QueueFull::display() const {
  return fmt::format(
      "router: {} is saturated \u2014 {} waiting, limit {} (backpressure: not admitted)", node_id,
      depth, limit);
}

std::string RuntimeStatus::display() const {
  std::string out = fmt::format("pool: {} active, {} waiting, {} queued, {} slots free\n", active,
                                waiting, queued, free);
  for (const auto& r : rows) {
    out += fmt::format("  {}: {} active / {} waiting ({}) \u2014 {} slots\n", r.id, r.active,
                       r.waiting, r.tier ? tier_name(*r.tier) : "idle", r.free);
  }
  return out;
}

namespace {
// Registrations run during static initialisation, in no fixed order across source files. Building
// the vector on first use means that the earliest one already finds it, and it is never destroyed.
std::vector<AdapterDef>& adapter_defs() {
  static auto* defs = new std::vector<AdapterDef>;
  return *defs;
}
}  // namespace

AdapterRegistration::AdapterRegistration(AdapterDef def) { adapter_defs().push_back(def); }

// The adapter this module ships; named here so the linker keeps its registration.
extern const AdapterRegistration kMetalRegistration;
namespace {
[[maybe_unused]] const AdapterRegistration* volatile g_keep_metal = &kMetalRegistration;
}  // namespace

namespace adapter {
// The first registered name that matches wins, so a later duplicate is not reached. An unknown
// name gives null, which the caller must test.
std::unique_ptr<Adapter> find_adapter(std::string_view name) {
  for (const auto& d : adapter_defs()) {
    if (name == d.name) return d.make();
  }
  return nullptr;
}
}  // namespace adapter

namespace registry::gates::eligible {
bool eligible(const Need& need, const Node& node) {
  const Caps& c = node.caps;
  if (!c.reachable) return false;
  if (std::find(c.roles.begin(), c.roles.end(), need.role) == c.roles.end()) return false;
  if (need.requires_tools && !c.tool_calls) return false;
  // A context length of 0 means unknown and passes. A node with 100 fails a need of 200.
  return c.ctx_len == 0 || c.ctx_len >= need.min_ctx;
}
}  // namespace registry::gates::eligible

float DefaultPolicy::score(const Need& need, const Caps& caps, std::uint32_t waiting) {
  // The speed term stops at 2, so 150 tokens per second give 1.5 and anything from 200 up gives 2.
  float s = std::min(caps.decode_tps / 100.0F, 2.0F);
  if (caps.free_mem_bytes > static_cast<std::uint64_t>(need.min_ctx)) s += 0.8F;
  const float w = need.latency_sensitive ? 0.8F : 0.4F;
  // Adding 1 avoids a division by zero at latency 0 and bounds the term by w. At 3 ms the normal
  // weight gives 0.4 / 4 = 0.1.
  s += w / (static_cast<float>(caps.latency_ms) + 1.0F);
  s += -0.3F * caps.cost_per_mtok;
  // Four waiting jobs cost 2 points, as much as the speed term can give.
  s += -0.5F * static_cast<float>(waiting);
  return s;
}

void VeskRouter::ensure_loaded(std::ostream& err) {
  if (!loaded_) reload(err);
}

void VeskRouter::reload(std::ostream& err) {
  auto descriptors =
      descriptor_source ? descriptor_source(err) : descriptor::load::load_descriptors();
  for (const auto& d : descriptors) {
    auto a = adapter::find_adapter(d.adapter);
    if (!a) {
      err << fmt::format("router: no adapter '{}' for {}\n", d.adapter, d.id);
      continue;
    }
    auto caps = a->probe(d);
    if (!caps) {
      err << fmt::format("router: probe {} failed: {}\n", d.id, caps.error().message());
      // The empty caps are unreachable, so the node is never eligible, yet it stays in the pool
      // and in the status. An online-only endpoint is not registered on failure.
      if (!d.online_only) register_node(d, Caps{});
      continue;
    }
    register_node(d, std::move(*caps));
  }
  // Set even when probes failed, so ensure_loaded does not try again; only a direct reload does.
  loaded_ = true;
}

void VeskRouter::register_node(const Declared& d, Caps caps) {
  std::vector<Entry> kept;
  if (auto it = nodes_.find(d.id); it != nodes_.end()) {
    // The queue is taken out before the erase destroys it, so jobs survive a new probe. The erase
    // is needed because emplace leaves an existing id unchanged. With fewer slots than before,
    // some running entries count as waiting again.
    kept = std::move(it->second.queue);
    nodes_.erase(it);
  }
  nodes_.emplace(d.id, Node{d, std::move(caps), std::move(kept)});
}

Result<Placement> VeskRouter::pick(const Need& need) const {
  const Node* best = nullptr;
  float best_score = 0.0F;
  for (const auto& [id, node] : nodes_) {
    if (!registry::gates::eligible::eligible(need, node)) continue;
    const auto l = static_cast<std::int64_t>(node.queue.size());
    // Counts the jobs that would wait if this one joined. With two slots, one queued job gives 0
    // and three give 2. Signed arithmetic lets the value drop below zero before it is clamped.
    const std::int64_t w = std::max<std::int64_t>(l + 1 - node.effective_slots(), 0);
    const float s = DefaultPolicy::score(need, node.caps, static_cast<std::uint32_t>(w));
    // The first eligible node is taken whatever its score, because scores can be negative.
    if (!best) {
      best = &node;
      best_score = s;
    } else if (s > best_score) {  // ties and NaN keep the earlier node
      best = &node;
      best_score = s;
    }
  }
  if (!best) return std::unexpected(Error::cli(kNoEligible));
  return Placement{best->declared.id, best->declared.provider,
                   best->caps.models.empty() ? std::string() : best->caps.models.front(),
                   best->declared.url, tier_of(best->caps)};
}

std::optional<QueueFull> VeskRouter::admit(const std::string& job, const std::string& key,
                                           const std::string& node_id,
                                           std::optional<std::chrono::steady_clock::duration> ttl) {
  auto it = nodes_.find(node_id);
  // An unknown node also returns nothing, so an empty result alone does not prove that the job was
  // queued.
  if (it == nodes_.end()) return std::nullopt;
  Node& n = it->second;
  const std::uint32_t s = n.effective_slots();
  const std::uint32_t waiting = n.waiting();
  // Only waiting jobs count towards the limit. Two slots allow eight waiting, so ten entries in
  // all.
  if (waiting >= 4 * s) return QueueFull{node_id, waiting, 4 * s};
  Entry e{job, key, std::nullopt, 0};
  if (ttl) e.deadline = std::chrono::steady_clock::now() + *ttl;
  // The rank is the number of waiting entries with the same key; running ones are not counted. A
  // key with many waiting jobs thus falls behind a key with few.
  for (std::size_t i = s; i < n.queue.size(); ++i) {
    if (n.queue[i].key == key) ++e.rank;
  }
  auto pos = n.queue.end();
  // The entry goes before the first waiting one of higher rank, so equal ranks keep their order of
  // arrival. Starting at s keeps running jobs in place.
  for (std::size_t i = s; i < n.queue.size(); ++i) {
    if (n.queue[i].rank > e.rank) {
      pos = n.queue.begin() + static_cast<std::ptrdiff_t>(i);
      break;
    }
  }
  n.queue.insert(pos, std::move(e));
  return std::nullopt;
}

std::optional<std::uint32_t> VeskRouter::admission_limit(const std::string& node_id) const {
  auto it = nodes_.find(node_id);
  if (it == nodes_.end()) return std::nullopt;
  return 4 * it->second.effective_slots();
}

// The job doubles as its own fairness key, so different jobs do not raise each other's rank.
void VeskRouter::track_start(const std::string& job, const std::string& node_id) {
  (void)admit(job, job, node_id, std::nullopt);
}

void VeskRouter::track_end(const std::string& job) {
  for (auto& [id, node] : nodes_) {
    // Removes the job whether it runs or waits, on all nodes. Entries behind it move up and may
    // thereby start to run.
    std::erase_if(node.queue, [&](const Entry& e) { return e.job == job; });
  }
}

bool VeskRouter::cancel(const std::string& job) {
  for (auto& [id, node] : nodes_) {
    auto it = std::find_if(node.queue.begin(), node.queue.end(),
                           [&](const Entry& e) { return e.job == job; });
    if (it == node.queue.end()) continue;
    // A running entry is left alone, and the search goes on with the next node.
    if (static_cast<std::size_t>(it - node.queue.begin()) < node.effective_slots()) continue;
    node.queue.erase(it);
    return true;
  }
  return false;
}

std::vector<std::string> VeskRouter::sweep_expired(std::chrono::steady_clock::time_point now) {
  std::vector<std::string> out;
  for (auto& [id, node] : nodes_) {
    const std::size_t s = node.effective_slots();
    std::vector<Entry> kept;
    for (std::size_t i = 0; i < node.queue.size(); ++i) {
      Entry& e = node.queue[i];
      // Running entries never expire, and a deadline equal to now has passed. The index is the
      // position before the sweep, so a job is not spared because others ahead of it expire.
      if (i >= s && e.deadline && *e.deadline <= now) {
        out.push_back(e.job);
      } else {
        kept.push_back(std::move(e));
      }
    }
    node.queue = std::move(kept);
  }
  // The map has no fixed order, so sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<RunState> VeskRouter::state(const std::string& job) const {
  for (const auto& [id, node] : nodes_) {
    for (std::size_t p = 0; p < node.queue.size(); ++p) {
      if (node.queue[p].job != job) continue;
      if (p < node.effective_slots()) {
        return RunState{RunState::Running{id, tier_of(node.caps)}};
      }
      // The depth starts at 1: with two slots, position 3 gives 3 - 2 + 1 = 2.
      return RunState{RunState::Queued{static_cast<std::uint32_t>(p - node.effective_slots() + 1)}};
    }
  }
  return std::nullopt;
}

RuntimeStatus VeskRouter::status() const {
  RuntimeStatus st;
  for (const auto& [id, node] : nodes_) {
    NodeStatus r;
    r.id = id;
    r.queued = static_cast<std::uint32_t>(node.queue.size());
    r.active = node.running();
    r.waiting = node.waiting();
    // Uses the reported slots, not the effective ones. A node that reports 0 may run one job, and
    // the test keeps the subtraction from wrapping.
    r.free = node.caps.slots > r.active ? node.caps.slots - r.active : 0;
    if (r.queued != 0) r.tier = tier_of(node.caps);
    st.queued += r.queued;
    st.active += r.active;
    st.free += r.free;
    st.rows.push_back(std::move(r));
  }
  std::sort(st.rows.begin(), st.rows.end(), [](auto& a, auto& b) { return a.id < b.id; });
  // Here queued includes the running jobs, so it is never less than active.
  st.waiting = st.queued - st.active;
  return st;
}

Global& global() {
  // Never deleted, so it stays valid while other static objects are destroyed at exit.
  static auto* g = new Global;
  return *g;
}

namespace splice {
Result<std::optional<std::string>> route_job(std::string& provider, std::string& model,
                                             const std::string& label, std::ostream& err) {
  if (provider != "auto") return std::optional<std::string>{};
  Global& g = global();
  // The lock also covers loading, so the first auto job probes the endpoints while others wait.
  std::lock_guard lock(g.mutex);
  g.router.ensure_loaded(err);
  auto placed = g.router.pick(Need{});
  // Returns before provider and model are written, so both keep their values on failure.
  if (!placed) return std::unexpected(placed.error());
  err << fmt::format("router: {} -> {} [{}] model {}\n", label, placed->node_id,
                     tier_name(placed->tier), placed->model);
  err.flush();
  provider = placed->provider;
  if (model.empty()) model = placed->model;
  (void)g.router.admit(label, label, placed->node_id, std::nullopt);
  // The label is the job name in the queue; the caller hands it to route_done to free the place.
  return std::optional<std::string>(label);
}

void route_done(const std::string& key) {
  Global& g = global();
  std::lock_guard lock(g.mutex);
  g.router.track_end(key);
}
}  // namespace splice

}  // namespace vesk::router
