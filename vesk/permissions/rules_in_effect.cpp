// The rules in effect on a thread, and the read test the searching tools ask of them.
#include "vesk/permissions/rules_in_effect.h"

#include <fmt/format.h>

#include "vesk/util/path.h"

namespace vesk::permissions {
namespace {

// Each thread remembers its innermost open rules scope here, and the read checks below answer from
// that pointer alone. A search therefore needs no rules argument, and a thread it starts begins
// with no rules in effect. ReadsLeftOut builds on those checks, caching one answer per path and
// collecting the refused names for its note.
thread_local const RulesInEffect* t_in_effect = nullptr;

// Enough names to recognise what was left out; the count says the rest.
constexpr std::size_t kNamesShown = 5;

}  // namespace

RulesInEffect::RulesInEffect(const PermissionRules& rules, std::filesystem::path cwd)
    : rules_(&rules), cwd_(std::move(cwd)), previous_(t_in_effect) {
  t_in_effect = this;
}

// Restoring the saved scope is only right when scopes close in reverse order, on the thread that
// opened them.
RulesInEffect::~RulesInEffect() { t_in_effect = previous_; }

bool reading_denied(const std::filesystem::path& path) {
  const RulesInEffect* r = t_in_effect;
  return r && deny_rules_name(*r->rules_, FileAccess::Read, path.string(), r->cwd_);
}

bool reads_may_be_denied() {
  const RulesInEffect* r = t_in_effect;
  return r && deny_rules_may_name(*r->rules_, FileAccess::Read);
}

ReadsLeftOut::ReadsLeftOut(const std::vector<std::filesystem::path>& candidates) {
  for (const auto& c : candidates) (void)denied(c);
}

bool ReadsLeftOut::denied(const std::filesystem::path& path) {
  // A repeated path stops at its cached answer, so its name enters the note once.
  auto [it, fresh] = answers_.try_emplace(path, false);
  if (!fresh) return it->second;
  it->second = reading_denied(path);
  if (it->second) {
    // Not null here: reading_denied answers true only when a scope is open.
    const RulesInEffect* r = t_in_effect;
    const std::filesystem::path root = util::normalize(r->cwd_);
    const std::filesystem::path p = util::normalize(path);
    names_.push_back(util::is_within(p, root) ? p.lexically_relative(root).generic_string()
                                              : p.generic_string());
  }
  return it->second;
}

std::string ReadsLeftOut::note() const {
  std::string shown;
  for (std::size_t i = 0; i < names_.size() && i < kNamesShown; ++i) {
    if (i > 0) shown += ", ";
    shown += names_[i];
  }
  // Seven refused names show five, then " and 2 more".
  if (names_.size() > kNamesShown)
    shown += fmt::format(" and {} more", names_.size() - kNamesShown);
  return fmt::format("[left out: a deny rule forbids reading {}]", shown);
}

}  // namespace vesk::permissions
