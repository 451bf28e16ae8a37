/*
 * Keeps the parsed key combinations in a function-local static next to the stamp of the file they
 * came from. Each call takes a fresh stamp and parses again only when it differs from the stored
 * one.
 */
#include "vesk/repl/loop/run/keymap/prefs_cache.h"

#include <sys/stat.h>

#include "vesk/repl/rendering/tui_prefs.h"

namespace vesk::repl::loop::run::keymap::prefs_cache {

namespace {

namespace prefs = rendering::tui_prefs;

// What identifies one version of the file; `exists` false covers a missing file and no home.
struct Stamp {
  std::string path;
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtime_ns = 0;
  long long ctime_ns = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

Stamp stamp_now() {
  Stamp s;
  auto p = prefs::io::path();
  if (!p) return s;
  s.path = p->string();
  struct stat st {};
  // A failed stat keeps the path but leaves `exists` false, so the file appearing later changes
  // the stamp.
  if (::stat(s.path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  s.ctime_ns = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
  return s;
}

Combos load() {
  Combos c;
  c.history_search =
      keycombo::parse(prefs::keybindings::load_keybinding("history_search", "ctrl+r"));
  c.command_palette =
      keycombo::parse(prefs::keybindings::load_keybinding("command_palette", "ctrl+p"));
  const auto docks = prefs::docks::load_dock_keys();
  // Bounded by both sizes; slots without a loaded entry stay default.
  for (std::size_t i = 0; i < c.docks.size() && i < docks.size(); ++i) {
    c.docks[i] = Dock{docks[i].first, keycombo::parse(docks[i].second)};
  }
  return c;
}

}  // namespace

const Combos& current() {
  // Only the main loop's task routes keys, so the cache needs no lock.
  static std::optional<Stamp> seen;
  static Combos combos;
  // Stamped before loading: an edit made during the load differs from this stamp and is picked up
  // at the next call.
  Stamp now = stamp_now();
  if (!seen || !(*seen == now)) {
    combos = load();
    seen = std::move(now);
  }
  return combos;
}

}  // namespace vesk::repl::loop::run::keymap::prefs_cache
