/*
 * Builds the session's skill list from the disk and turns it into catalogue text. A load reads the
 * saved descriptions, scans the roots and then starts the watcher; a scan reuses a saved
 * description while its file's time is unchanged. Watcher messages wait in a channel until
 * poll_watcher takes them and drops the affected descriptions, which has to come before its
 * rescan. Each scan rebuilds the entries, so pointers from find and prefix_matches hold only until
 * the next one.
 */
#include "vesk/skills/skills.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "vesk/skills/discover.h"
#include "vesk/skills/parser.h"
#include "vesk/util/utf8.h"

namespace vesk::skills {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxNameBytes = 256;
constexpr std::size_t kShownNameBytes = 64;
// Counted in bytes, not characters. The delegate line and the "omitted" line are added without
// being charged to it, so the finished text can be longer.
constexpr std::size_t kCatalogBudget = 8000;

// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

}  // namespace

SkillRegistry SkillRegistry::load(const std::optional<fs::path>& start) {
  SkillRegistry r;
  // Read before the scan, which otherwise would have to parse each SKILL.md again.
  r.cache_ = cache::load_toml_cache();
  r.cwd_ = start;
  r.reload(start);
  r.start_watcher();
  return r;
}

void SkillRegistry::reload(const std::optional<fs::path>& start) {
  cwd_ = start;
  entries_.clear();
  for (const SkillRoot& root : discover::discover_roots(cwd_)) {
    std::error_code ec;
    fs::directory_iterator it(root.path, ec), end;
    // An error while listing ends this root only; entries already taken from it stay and the next
    // root follows.
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path dir = it->path();
      const auto name = discover::candidate_name(dir);
      if (!name) continue;
      if (name->size() > kMaxNameBytes) {
        std::cerr << fmt::format("\x1b[33mskill name >{}B, skipped: {}\x1b[0m\n", kMaxNameBytes,
                                 util::head_at_boundary(*name, kShownNameBytes))
                  << std::flush;
        continue;
      }
      // Roots come in order of precedence, so a name already taken by an earlier root shadows this
      // one.
      if (!discover::has_skill_file(dir) || find(*name)) continue;
      const fs::path skill_md = dir / "SKILL.md";
      const auto mtime = cache::mtime_secs(skill_md);
      std::string description;
      const auto hit = cache_.find(*name);
      // The times must be equal, so a file put back with an older time is parsed again too. A file
      // whose time cannot be read is parsed on each scan and never stored.
      if (mtime && hit != cache_.end() && hit->second.mtime == *mtime) {
        description = hit->second.description;
      } else {
        description = parse_description(skill_md).value_or(fmt::format("Skill: {}", *name));
        if (mtime) cache_[*name] = {*mtime, description};
      }
      entries_.push_back(
          {*name, std::move(description), skill_md, discover::load_plugin_manifest(dir),
           root.delegate ? SkillSource::delegated(*root.delegate) : SkillSource::native()});
    }
  }
  // Stable, so names that differ only in case keep the order in which their roots were scanned.
  std::stable_sort(entries_.begin(), entries_.end(), [](const SkillEntry& a, const SkillEntry& b) {
    return lowered(a.name) < lowered(b.name);
  });
  cache::save_toml_cache(cache_);
}

const SkillEntry* SkillRegistry::find(std::string_view name) const {
  for (const SkillEntry& e : entries_)
    if (e.name == name) return &e;
  return nullptr;
}

std::vector<const SkillEntry*> SkillRegistry::prefix_matches(std::string_view prefix) const {
  const std::string want = lowered(prefix);
  std::vector<const SkillEntry*> out;
  for (const SkillEntry& e : entries_)
    if (lowered(e.name).starts_with(want)) out.push_back(&e);
  return out;
}

std::optional<std::string> SkillRegistry::read_body(const SkillEntry& entry) {
  return util::read_utf8_file(entry.path);
}

std::optional<rt::Receiver<SkillWatchEvent>> SkillRegistry::replace_watcher() {
  // The new watches are in place before the old watcher goes, so no change falls between them.
  std::optional<rt::Receiver<SkillWatchEvent>> old = std::move(watcher_);
  watcher_.reset();
  std::unique_ptr<SkillWatcher> old_thread = std::move(watch_thread_);
  auto roots = discover::discover_roots(cwd_);
  // Without roots both members stay empty, and watching() turns false.
  if (!roots.empty()) {
    auto [tx, rx] = rt::unbounded_channel<SkillWatchEvent>();
    watcher_.emplace(std::move(rx));
    watch_thread_ = spawn_skill_watcher(std::move(roots), std::move(tx));
  }
  old_thread.reset();  // ends its thread and closes its descriptors
  return old;
}

void SkillRegistry::start_watcher() { replace_watcher(); }

void SkillRegistry::poll_watcher() {
  if (!watcher_) return;
  std::vector<SkillWatchEvent> batch;
  while (auto ev = watcher_->try_recv()) batch.push_back(std::move(*ev));
  if (batch.empty()) return;
  // Restarted before the rescan: an edit made while the roots are read reaches the new
  // watcher and brings another rescan, instead of leaving a stale description behind. What
  // the old watcher sent meanwhile joins this batch.
  if (auto old = replace_watcher())
    while (auto ev = old->try_recv()) batch.push_back(std::move(*ev));
  // The time check alone could miss an edit made within the same second as the cached one, so the
  // entry is removed. An event without a skill name may concern any skill and clears everything.
  for (const auto& ev : batch) {
    if (ev.skill) {
      cache::invalidate_skill(cache_, *ev.skill);
    } else {
      cache_.clear();
    }
  }
  cache::save_toml_cache(cache_);
  // The copy keeps the argument apart from cwd_, which reload assigns to.
  reload(std::optional<fs::path>(cwd_));
}

std::string build_catalog(const SkillRegistry& registry) {
  const auto& entries = registry.skills();
  if (entries.empty()) return {};
  std::vector<std::string> lines{"Available skills (type /<name> to invoke):"};
  std::size_t total = lines.front().size();
  std::size_t omitted = 0;
  // These views point into the registry's entries, which stay unchanged during the call.
  std::vector<std::string_view> delegates;
  for (const SkillEntry& e : entries) {
    if (!e.source.is_native()) {
      delegates.push_back(e.name);
      continue;
    }
    const std::string desc =
        truncate_desc(e.description.empty() ? "(no description)" : e.description);
    std::string line = fmt::format("  /{} — {}", e.name, desc);
    // A line that does not fit is skipped without ending the loop, so a shorter one further on can
    // still use the space.
    if (total + line.size() <= kCatalogBudget) {
      total += line.size();
      lines.push_back(std::move(line));
    } else {
      ++omitted;
    }
  }
  if (!delegates.empty()) {
    lines.push_back(
        fmt::format("  + {} delegate skills: {}", delegates.size(), fmt::join(delegates, ", ")));
  }
  if (omitted > 0) {
    lines.push_back(fmt::format("  ({} skills omitted — catalog size limit)", omitted));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace vesk::skills
