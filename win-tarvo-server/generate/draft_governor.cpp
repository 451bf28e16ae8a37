/*
 * Decides for each draft source whether drafting still pays, from running totals of proposed and
 * accepted drafts. Static registrars fill the policy registry before main; after each verified
 * round record() adds the counts, fetches the source's policy and may set a disabled mark, which
 * should_draft() reads before the next draft. The mark stays until rearm() drops all statistics.
 * One mutex guards the statistics and the switch, while the policy registry has no lock and must
 * not be written once threads are running.
 */
#include "win-tarvo-server/generate/draft_governor.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quon {
namespace {

// The fields are name, floor, minimum proposals and description: this source is judged from 24
// proposals on and switched off when under 10% of them were accepted.
const DraftPolicyRegistrar kMtp({"mtp", 0.10, 24,
                                 "MTP auto-off: <10% acceptance after >=24 proposals"});
const DraftPolicyRegistrar kSelfspec(
    {"selfspec", 0.35, 24,
     "early-exit draft: shallow forwards + full verify; off below 35% after >=24"});
const DraftPolicyRegistrar kNgram(
    {"ngram", 0.50, 32,
     "free draft, costly misses (verify sweep + replay): grammar-tier 50%/32 bar"});
const DraftPolicyRegistrar kGrammar(
    {"grammar", 0.50, 32, "grammar_draft auto-off: <50% acceptance after >=32 proposals"});

}  // namespace

// The registrars above call this during static initialisation, so the registry is created on
// demand and does not depend on the order in which files are initialised.
DraftPolicyRegistry& DraftPolicyRegistry::instance() {
  static DraftPolicyRegistry* registry = new DraftPolicyRegistry();
  return *registry;
}

void DraftPolicyRegistry::reg(const DraftPolicy& policy) { policies_[policy.name] = policy; }

bool DraftPolicyRegistry::has(const std::string& name) const { return policies_.count(name) != 0; }

// Returns a copy, and an unknown name gets the default without being stored, so has() stays false
// for it afterwards.
DraftPolicy DraftPolicyRegistry::get(const std::string& name) const {
  auto it = policies_.find(name);
  return it != policies_.end() ? it->second : default_policy(name);
}

DraftPolicy DraftPolicyRegistry::default_policy(const std::string& name) {
  return {name, 0.5, 32, "untuned source: conservative grammar-tier default"};
}

std::vector<std::string> DraftPolicyRegistry::names() const {
  std::vector<std::string> out;
  for (const auto& [name, policy] : policies_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

// The comparison is exact and case-sensitive, so "OFF", "false" and "no" leave judging on, as does
// an unset variable, which arrives as null.
bool draft_governor_enabled_by(const char* v) {
  return !(v != nullptr && (std::strcmp(v, "0") == 0 || std::strcmp(v, "off") == 0));
}

DraftGovernor::DraftGovernor()
    : enabled_(draft_governor_enabled_by(std::getenv("QETA_DRAFT_GOVERNOR"))) {}

DraftGovernor& DraftGovernor::instance() {
  static DraftGovernor* governor = new DraftGovernor();
  return *governor;
}

bool DraftGovernor::should_draft(const std::string& source) const {
  std::lock_guard<std::mutex> lk(mutex_);
  // With judging off even a source already marked disabled may draft; the mark is kept and counts
  // again once judging is switched back on.
  if (!enabled_) return true;
  auto it = stats_.find(source);
  return it == stats_.end() || !it->second.disabled;
}

// Totals run over the whole time since the last rearm, not over a window: 40 of 40 followed by 0
// of 50 gives 40/90, about 44%, which falls under a 50% floor.
void DraftGovernor::record(const std::string& source, int32_t proposed, int32_t accepted) {
  std::lock_guard<std::mutex> lk(mutex_);
  DraftSourceStats& s = stats_[source];
  s.proposed += proposed;
  s.accepted += accepted;
  // Tested after the counting, so the totals keep growing while judging is off or the source is
  // disabled. It also limits the log line to one per source until the next rearm.
  if (!enabled_ || s.disabled) return;
  const DraftPolicy policy = DraftPolicyRegistry::instance().get(source);
  // Reaching the minimum is enough: with a minimum of 24, a total of 23 returns here and 24 is
  // judged.
  if (s.proposed < policy.min_proposals) return;
  const double r = s.proposed == 0 ? 1.0 : static_cast<double>(s.accepted) / s.proposed;
  // Strictly below, so a rate equal to the floor passes: at a floor of 0.5, 16 of 32 stays on and
  // 15 of 32, about 47%, goes off.
  if (r < policy.floor) {
    s.disabled = true;
    std::fprintf(stderr,
                 "[mlx-tarvo] draft-governor: source '%s' self-disabled — %ld/%ld = %.0f%% "
                 "acceptance < %.0f%% floor after %ld proposals (re-arms on model/mode change)\n",
                 source.c_str(), static_cast<long>(s.accepted), static_cast<long>(s.proposed),
                 r * 100.0, policy.floor * 100.0, static_cast<long>(s.proposed));
  }
}

DraftSourceStats DraftGovernor::stats(const std::string& source) const {
  std::lock_guard<std::mutex> lk(mutex_);
  auto it = stats_.find(source);
  return it == stats_.end() ? DraftSourceStats{} : it->second;
}

double DraftGovernor::rate(const std::string& source) const {
  std::lock_guard<std::mutex> lk(mutex_);
  auto it = stats_.find(source);
  // A source without proposals counts as fully accepted, which also avoids dividing by zero.
  if (it == stats_.end() || it->second.proposed == 0) return 1.0;
  return static_cast<double>(it->second.accepted) / it->second.proposed;
}

bool DraftGovernor::enabled() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return enabled_;
}

void DraftGovernor::set_enabled(bool enabled) {
  std::lock_guard<std::mutex> lk(mutex_);
  enabled_ = enabled;
}

// Erasing the entries resets the counts along with the disabled marks, so each source has to reach
// its minimum again before it is judged. The enabled switch is not touched.
void DraftGovernor::rearm(const std::string& reason) {
  std::lock_guard<std::mutex> lk(mutex_);
  if (!stats_.empty()) {
    std::fprintf(stderr,
                 "[mlx-tarvo] draft-governor: re-armed (%s) — all draft sources re-enabled\n",
                 reason.c_str());
  }
  stats_.clear();
}

std::string DraftGovernor::json() const {
  std::lock_guard<std::mutex> lk(mutex_);
  std::string out = std::string("{\"enabled\":") + (enabled_ ? "true" : "false") + ",\"sources\":{";
  bool first = true;
  for (const auto& [name, s] : stats_) {
    if (!first) out += ',';
    first = false;
    // Source names are fixed identifiers of the engine, never outside input.
    out += '"' + name + "\":{\"proposed\":" + std::to_string(s.proposed) +
           ",\"accepted\":" + std::to_string(s.accepted) +
           ",\"disabled\":" + (s.disabled ? "true" : "false") + '}';
  }
  out += "}}";
  return out;
}

}  // namespace quon
