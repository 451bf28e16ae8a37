// The process-wide governor of speculative draft sources: it counts each source's proposed and
// accepted drafts, switches off a source whose acceptance falls below its policy's floor, and
// re-arms them all on request (a model reload). The policies are registered by source name
// before main runs.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace quon {

struct DraftPolicy {
  std::string name;
  double floor = 0.5;
  int32_t min_proposals = 32;
  std::string description;
};

// Filled by static registrars and only read afterwards, so it has no lock.
class DraftPolicyRegistry {
 public:
  static DraftPolicyRegistry& instance();
  void reg(const DraftPolicy& policy);
  bool has(const std::string& name) const;
  // The registered policy, or default_policy(name).
  DraftPolicy get(const std::string& name) const;
  static DraftPolicy default_policy(const std::string& name);
  // Ascending byte order.
  std::vector<std::string> names() const;

 private:
  DraftPolicyRegistry() = default;
  std::unordered_map<std::string, DraftPolicy> policies_;
};

struct DraftPolicyRegistrar {
  explicit DraftPolicyRegistrar(const DraftPolicy& policy) {
    DraftPolicyRegistry::instance().reg(policy);
  }
};

struct DraftSourceStats {
  int32_t proposed = 0;
  int32_t accepted = 0;
  bool disabled = false;
};

// The governor's switch for a QETA_DRAFT_GOVERNOR value (null: unset).
bool draft_governor_enabled_by(const char* value);

class DraftGovernor {
 public:
  // Reads QETA_DRAFT_GOVERNOR once, at the first call: only "0" and "off" turn judging off.
  static DraftGovernor& instance();

  bool should_draft(const std::string& source) const;
  // Adds one verified round's counts and judges the source once past its policy's minimum.
  void record(const std::string& source, int32_t proposed, int32_t accepted);
  DraftSourceStats stats(const std::string& source) const;
  double rate(const std::string& source) const;
  bool enabled() const;
  void set_enabled(bool enabled);
  // Drops every source's statistics; logs when there were any.
  void rearm(const std::string& reason);
  // {"enabled":B,"sources":{"name":{"proposed":P,"accepted":A,"disabled":B},...}}
  std::string json() const;

 private:
  DraftGovernor();
  mutable std::mutex mutex_;
  // Ordered, so the JSON lists the sources by name without sorting.
  std::map<std::string, DraftSourceStats> stats_;
  bool enabled_ = true;
};

}  // namespace quon
