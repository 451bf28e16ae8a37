// The tips catalogue, the state file and the choice of the next tip.
#include "vesk/tips/tips.h"

#include <toml++/toml.h>

#include <algorithm>
#include <iostream>
#include <limits>

#include "vesk/util/atomic.h"
#include "vesk/util/platform.h"
#include "vesk/util/record/detail.h"
#include "vesk/util/utf8.h"

namespace vesk::tips {

namespace fs = std::filesystem;

namespace paths {
// Reads tip files, keeps counters about what was shown, and chooses the next tip from both. The
// counters live in one in-memory state, loaded from disk on first use and written back after a
// change; failed writes are ignored. Time is measured in startups: record_shown stores the startup
// count for an id, and pick_next compares the distance to now with the tip's cooldown. pick_next
// does not record its choice, so record_shown must follow for the cooldown to start.
std::optional<fs::path> user_dir() {
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".vesk/tips";
}
std::optional<fs::path> state_path() {
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".vesk/tips-state.toml";
}
}  // namespace paths

namespace {

constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// Accepts TOML integers only, not strings or floats. The sign is tested before the cast, which
// would turn -1 into a huge number; 4294967296 is refused for a 32-bit field. On failure `out` is
// untouched.
template <class U>
bool read_unsigned(const toml::node* n, U& out) {
  if (!n) return true;  // absent: keep the default
  const auto v = n->value_exact<std::int64_t>();
  if (!v || *v < 0 || static_cast<std::uint64_t>(*v) > std::numeric_limits<U>::max()) return false;
  out = static_cast<U>(*v);
  return true;
}

std::optional<toml::table> parse_file(const fs::path& path) {
  auto text = util::read_utf8_file(path);
  if (!text) return std::nullopt;
  try {
    return toml::parse(*text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// All or nothing: one known field of the wrong type drops the tip. Only `text` is required, and
// unknown keys are ignored.
std::optional<TipEntry> read_tip(std::string id, const fs::path& path) {
  auto doc = parse_file(path);
  if (!doc) return std::nullopt;
  TipEntry e;
  e.id = std::move(id);
  e.path = path;
  const toml::node* text = doc->get("text");
  if (!text || !text->is_string()) return std::nullopt;
  e.text = *text->value<std::string>();
  if (!read_unsigned(doc->get("cooldown_sessions"), e.cooldown_sessions)) return std::nullopt;
  if (const toml::node* tags = doc->get("tags")) {
    const toml::array* arr = tags->as_array();
    if (!arr) return std::nullopt;
    for (const auto& t : *arr) {
      if (!t.is_string()) return std::nullopt;
      e.tags.push_back(*t.value<std::string>());
    }
  }
  if (e.text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return std::nullopt;
  return e;
}

}  // namespace

namespace discover {

void discover_dir(const fs::path& dir, std::map<std::string, TipEntry>& out) {
  std::error_code ec;
  // The error_code overloads report errors without throwing: a missing directory gives no tips,
  // and an error midway ends the scan with those found so far.
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".toml") continue;
    // Only the last extension goes, so "a.b.toml" has the id "a.b".
    const std::string id = p.stem().string();
    if (!util::is_valid_utf8(id) || p.filename() == ".toml") continue;
    if (auto tip = read_tip(id, p)) out.insert_or_assign(id, std::move(*tip));
  }
}

std::vector<TipEntry> discover_all() {
  std::map<std::string, TipEntry> found;
  if (auto dir = paths::user_dir()) discover_dir(*dir, found);
  std::vector<TipEntry> list;
  list.reserve(found.size());
  for (auto& [id, e] : found) list.push_back(std::move(e));  // std::map orders ids as bytes
  return list;
}

}  // namespace discover

std::vector<TipEntry> list_all() { return discover::discover_all(); }

namespace history {

namespace {
std::mutex g_mu;
// Guarded by g_mu; empty until first use.
std::optional<TipsState> g_state;

// g_mu must be held, both for the call and for as long as the reference is used.
TipsState& state_locked() {
  if (!g_state) g_state = load_from_disk();
  return *g_state;
}

std::uint32_t saturating_inc(std::uint32_t v) { return v == kMax32 ? v : v + 1; }
}  // namespace

TipsState load_from_disk() {
  auto path = paths::state_path();
  if (!path) return {};
  auto doc = parse_file(*path);
  if (!doc) return {};
  TipsState s;
  const toml::node* count = doc->get("startup_count");
  // startup_count is the one required key. A bad value here or below returns fresh defaults, so a
  // half-read state is not used.
  if (!count || !read_unsigned(count, s.startup_count)) return {};
  if (!read_unsigned(doc->get("sequential_index"), s.sequential_index)) return {};
  if (!read_unsigned(doc->get("turns_since_tip"), s.turns_since_tip)) return {};
  if (const toml::node* shown = doc->get("shown_at")) {
    const toml::table* t = shown->as_table();
    if (!t) return {};
    for (const auto& [k, v] : *t) {
      std::uint32_t at = 0;
      if (!read_unsigned(&v, at)) return {};
      s.shown_at.emplace(std::string(k.str()), at);
    }
  }
  return s;
}

std::string render(const TipsState& s) {
  namespace rd = record::detail;
  rd::TomlItem root;
  root.kind = rd::TomlItem::Kind::table;
  std::string text, err;
  rd::toml_unsigned(s.startup_count, text, err);
  root.values.emplace_back("startup_count", text);
  rd::toml_unsigned(s.sequential_index, text, err);
  root.values.emplace_back("sequential_index", text);
  rd::toml_unsigned(s.turns_since_tip, text, err);
  root.values.emplace_back("turns_since_tip", text);
  rd::TomlItem shown;
  shown.kind = rd::TomlItem::Kind::table;
  for (const auto& [id, at] : s.shown_at) {
    rd::toml_unsigned(at, text, err);
    shown.values.emplace_back(id, text);
  }
  root.tables.emplace_back("shown_at", std::move(shown));
  return rd::render_toml(root);
}

namespace {
// Called with the lock held; failures are ignored and the in-memory state keeps the change.
void write_locked() {
  auto path = paths::state_path();
  if (!path) return;
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  (void)util::atomic_write(*path, render(state_locked()));
}
}  // namespace

void persist() {
  std::lock_guard lock(g_mu);
  write_locked();
}

std::uint32_t bump_startup() {
  std::uint32_t v;
  {
    // The scope releases g_mu before persist, which locks it again; std::mutex is not recursive. A
    // change by another thread in between is saved too, as persist writes the state as it is then.
    std::lock_guard lock(g_mu);
    TipsState& s = state_locked();
    s.startup_count = saturating_inc(s.startup_count);
    s.turns_since_tip = 0;
    v = s.startup_count;
  }
  persist();
  return v;
}

void record_shown(const std::string& id, std::uint32_t startup_count) {
  {
    std::lock_guard lock(g_mu);
    TipsState& s = state_locked();
    s.shown_at[id] = startup_count;
    s.turns_since_tip = 0;
  }
  persist();
}

std::uint32_t current_startup_count() {
  std::lock_guard lock(g_mu);
  return state_locked().startup_count;
}

std::size_t next_sequential_index(std::size_t n) {
  if (n == 0) return 0;
  std::uint64_t was;
  {
    std::lock_guard lock(g_mu);
    TipsState& s = state_locked();
    // The stored counter runs on and is reduced only for the result, so `n` may differ between
    // calls: 7 with n = 3 returns 1 and stores 8.
    was = s.sequential_index;
    s.sequential_index = was + 1;
  }
  persist();
  return static_cast<std::size_t>(was % n);
}

std::uint32_t bump_turn() {
  std::uint32_t v;
  {
    std::lock_guard lock(g_mu);
    TipsState& s = state_locked();
    s.turns_since_tip = saturating_inc(s.turns_since_tip);
    v = s.turns_since_tip;
  }
  persist();
  return v;
}

std::uint32_t sessions_since_shown(const std::string& id, std::uint32_t current) {
  std::lock_guard lock(g_mu);
  const TipsState& s = state_locked();
  const auto it = s.shown_at.find(id);
  // Never shown counts as the longest possible wait, which meets any cooldown.
  if (it == s.shown_at.end()) return kMax32;
  // A stored count ahead of `current` gives 0, not a wrapped huge value: current 3, stored 5.
  return current >= it->second ? current - it->second : 0;
}

// The pointer is good only while the returned lock is held. Calling the locking functions of this
// namespace meanwhile from the same thread would deadlock, and changes made through it reach the
// disk only with a later persist.
std::unique_lock<std::mutex> lock_state(TipsState*& state) {
  std::unique_lock lock(g_mu);
  state = &state_locked();
  return lock;
}

void reset_for_tests() {
  std::lock_guard lock(g_mu);
  g_state.reset();
}

}  // namespace history

namespace scheduler {

std::optional<TipEntry> pick_next(const std::string& mode, std::uint32_t current) {
  std::vector<TipEntry> all = discover::discover_all();
  if (all.empty()) return std::nullopt;
  std::vector<std::pair<TipEntry, std::uint32_t>> eligible;
  for (auto& tip : all) {
    const std::uint32_t since = history::sessions_since_shown(tip.id, current);
    // Shown at startup 5 with cooldown 2: at 6 the distance is 1 and the tip waits, at 7 it is
    // eligible.
    if (since >= tip.cooldown_sessions) eligible.emplace_back(tip, since);
  }
  // With every tip still cooling down, cooldowns are set aside and the whole catalogue competes.
  if (eligible.empty()) {
    for (auto& tip : discover::discover_all())
      eligible.emplace_back(tip, history::sessions_since_shown(tip.id, current));
    if (eligible.empty()) return std::nullopt;
  }
  // The index counts within the eligible list, not the catalogue. Any other mode takes the tip
  // unseen for longest.
  if (mode == "sequential") return eligible[history::next_sequential_index(eligible.size())].first;
  std::size_t best = 0;
  // The strict comparison leaves ties to the first id in byte order, for instance among tips never
  // shown.
  for (std::size_t i = 1; i < eligible.size(); ++i)
    if (eligible[i].second > eligible[best].second) best = i;
  return eligible[best].first;
}

}  // namespace scheduler

namespace context {

namespace {
std::mutex g_cfg_mu;
std::optional<config::TipsConfig> g_cfg;
}  // namespace

void install_config(const config::TipsConfig& cfg) {
  std::lock_guard lock(g_cfg_mu);
  if (!g_cfg) g_cfg = cfg;
}

std::optional<config::TipsConfig> installed() {
  std::lock_guard lock(g_cfg_mu);
  return g_cfg;
}

// The defaults are not stored, so a later install_config still takes effect.
config::TipsConfig cfg() { return installed().value_or(config::TipsConfig{}); }

void reset_for_tests() {
  std::lock_guard lock(g_cfg_mu);
  g_cfg.reset();
}

}  // namespace context

void print_catalog(std::ostream& out) {
  const auto tips = discover::discover_all();
  out << "\x1b[1mVesk Code Tips\x1b[0m (" << tips.size() << " file(s))\n";
  out << "Drop more at ~/.vesk/tips/*.toml — zero code edits needed.\n\n";
  for (const auto& t : tips) {
    out << "\x1b[33m" << t.id << "\x1b[0m\n";
    if (!t.tags.empty()) {
      out << "  tags: ";
      for (std::size_t i = 0; i < t.tags.size(); ++i) out << (i ? ", " : "") << t.tags[i];
      out << "\n";
    }
    std::string text;
    // Indents continuation lines to match the two spaces put before the first.
    for (char c : t.text) {
      text += c;
      if (c == '\n') text += "  ";
    }
    out << "  " << text << "\n\n";
  }
}

void print_catalog() {
  print_catalog(std::cout);
  std::cout.flush();
}

}  // namespace vesk::tips
