// History browsing, reverse search, steer recall, scrolling, tool and diff-zone keys, and the
// view toggles with their preference writes.
#include <fmt/format.h>

#include <algorithm>

#include "vesk/repl/loop/run/keymap/handlers.h"
#include "vesk/repl/loop/run/keymap/prefs_cache.h"
#include "vesk/repl/loop/run/keymap/spec.h"
#include "vesk/repl/loop/run/keymap/toggle_docks.h"
#include "vesk/repl/rendering/tui_prefs.h"

namespace vesk::repl::loop::run::keymap::bindings {

namespace {
using tui::KeyCode;
using tui::KeyEvent;
using K = KeyCode::Kind;
namespace prefs = rendering::tui_prefs;

// Recalls earlier text into the composer, moves the view, and flips display settings. Sent prompts
// (walked by history_idx), reverse search and the queue of steering messages all end in
// composer.set_text, and Up and Down choose among them and scrolling by what is open, queued or
// typed. Toggles flip their field first and then report the new value in a toast, the docks,
// layout and render ones also writing it to the preferences. An action returns true when it finds
// nothing to act on. Configurable keys go through this helper, where an unset combination matches
// nothing.
bool matches_combo(const std::optional<keycombo::KeyCombo>& c, const KeyEvent& k) {
  return c && keycombo::matches(*c, k.code, k.modifiers);
}

void preview(AppState& s) {
  if (!s.rev_search) return;
  // Without a match the composer keeps the text it last showed.
  if (auto i = s.rev_search->match_idx(s.input_history)) s.composer.set_text(s.input_history[*i]);
}

bool no_picker(const AppState& s) { return !s.model_picker && !s.provider_picker; }

// Takes the newest queued message back into the composer; false when nothing was queued.
bool recall_steer(AppState& s) {
  auto text = s.pop_steer();
  if (!text) return false;
  s.composer.set_text(*text);
  s.composer.idle = false;
  // Sending during a turn reads this flag to pick the tier, so a recalled message counts as a
  // steer even if it was merely queued before.
  s.composer.steer = true;
  return true;
}
}  // namespace

namespace history_search_nav {
namespace {
bool predicate(const KeyEvent& k, const AppState& s) {
  // While the search is open any key but Ctrl+R is taken here; that one is let past so it can move
  // to another match.
  return s.rev_search && !is_ctrl_char(k, U'r');
}
bool action(const KeyEvent& k, AppState& s) {
  auto& r = *s.rev_search;
  if (is(k, K::Backspace)) {
    if (!r.query.empty()) {
      // Steps back over UTF-8 continuation bytes so that a whole character goes. For "né", three
      // bytes, i moves from 2 to 1 and erase(1) leaves "n".
      std::size_t i = r.query.size() - 1;
      while (i > 0 && (static_cast<unsigned char>(r.query[i]) & 0xC0) == 0x80) --i;
      r.query.erase(i);
    }
    // The count of skipped matches belonged to the old query, so a changed query starts over.
    r.skip = 0;
    preview(s);
  } else if (is(k, K::Enter)) {
    // Closes the search and keeps the found text in the composer, unsent, for editing.
    s.rev_search.reset();
  } else if (is(k, K::Char) && at_most_shift(k)) {
    r.query += utf8(k.code.ch);
    r.skip = 0;
    preview(s);
  } else if (is(k, K::Esc)) {
    s.rev_search.reset();
    // The composer holds previewed text, not a draft, so giving up the search empties it.
    s.composer.clear();
  } else {
    return true;
  }
  s.dirty = true;
  return false;
}
const spec::Registration reg({"history_search_nav", predicate, action, 2}, 10);
}  // namespace
}  // namespace history_search_nav

namespace history_search {
namespace {
bool predicate(const KeyEvent& k, const AppState&) {
  return matches_combo(prefs_cache::current().history_search, k);
}
bool action(const KeyEvent&, AppState& s) {
  // The first press opens the search with an empty query; each further press skips one more match.
  if (!s.rev_search) {
    s.rev_search.emplace();
  } else {
    ++s.rev_search->skip;
  }
  preview(s);
  s.dirty = true;
  return false;
}
const spec::Registration reg({"history_search", predicate, action, 6}, 21);
}  // namespace
}  // namespace history_search

namespace steer_down_edit {
namespace {
bool predicate(const KeyEvent& k, const AppState& s) {
  return is(k, K::Down) && no_mods(k) && !s.palette_selected && no_picker(s) && s.busy &&
         composer_empty(s) && !s.steer_queue.empty();
}
bool action(const KeyEvent&, AppState& s) {
  recall_steer(s);
  s.dirty = true;
  return false;
}
const spec::Registration reg({"steer_down_edit", predicate, action, 7}, 22);
}  // namespace
}  // namespace steer_down_edit

namespace history_up {
namespace {
bool predicate(const KeyEvent& k, const AppState& s) {
  if (!is(k, K::Up) || !no_mods(k) || s.palette_selected || !no_picker(s)) return false;
  const bool recall = s.busy && composer_empty(s) && !s.steer_queue.empty();
  // With no sent prompts, Up is of use only if there is a queued message to take back.
  if (s.input_history.empty()) return recall;
  if (composer_empty(s)) return true;
  // The composer has text here. Up may replace it only while browsing is under way, so a newly
  // typed draft is not overwritten.
  return s.history_idx.has_value();
}
bool action(const KeyEvent&, AppState& s) {
  // recall_steer changes the queue, so it stands last and runs only if the other tests hold.
  // During a turn a queued message comes before the sent ones.
  if (s.busy && composer_empty(s) && recall_steer(s)) {
    s.dirty = true;
    return false;
  }
  if (!s.input_history.empty()) {
    // With three entries, repeated presses give 2, 1, 0 and then stay at 0.
    const std::size_t i =
        s.history_idx ? (*s.history_idx > 0 ? *s.history_idx - 1 : 0) : s.input_history.size() - 1;
    s.history_idx = i;
    s.composer.set_text(s.input_history[i]);
  }
  s.dirty = true;
  return false;
}
const spec::Registration reg({"history_up", predicate, action, 7}, 23);
}  // namespace
}  // namespace history_up

namespace history_down {
namespace {
bool predicate(const KeyEvent& k, const AppState& s) {
  return is(k, K::Down) && !s.palette_selected && no_picker(s) && s.history_idx.has_value();
}
bool action(const KeyEvent&, AppState& s) {
  const std::size_t i = *s.history_idx + 1;
  // With three entries, going down from 1 shows entry 2; going down from 2 ends the browsing and
  // empties the composer.
  if (i < s.input_history.size()) {
    s.history_idx = i;
    s.composer.set_text(s.input_history[i]);
  } else {
    s.history_idx.reset();
    s.composer.clear();
  }
  s.dirty = true;
  return false;
}
const spec::Registration reg({"history_down", predicate, action, 8}, 24);
}  // namespace
}  // namespace history_down

namespace scroll {
namespace {
bool down_predicate(const KeyEvent& k, const AppState& s) {
  return (is(k, K::Down) || is(k, K::PageDown)) && no_mods(k) && composer_empty(s) &&
         !s.provider_picker;
}
bool down_action(const KeyEvent& k, AppState& s) {
  const unsigned step = is(k, K::PageDown) ? 10 : 3;
  // The offset is stored in 16 bits. From 65530 a page gives 65540, which the cast alone would
  // turn into 4; the limit makes it 65535.
  s.scroll = static_cast<std::uint16_t>(std::min<unsigned>(s.scroll + step, 65535));
  s.dirty = true;
  return false;
}
bool bottom_predicate(const KeyEvent& k, const AppState&) {
  return is(k, K::End) && exactly_ctrl(k);
}
bool bottom_action(const KeyEvent&, AppState& s) {
  s.auto_scroll = true;
  s.dirty = true;
  return false;
}
bool up_predicate(const KeyEvent& k, const AppState& s) {
  return (is(k, K::Up) || is(k, K::PageUp)) && no_mods(k) && composer_empty(s) &&
         !s.provider_picker;
}
bool up_action(const KeyEvent& k, AppState& s) {
  const unsigned step = is(k, K::PageUp) ? 10 : 3;
  // Stops following the newest output, so the position the user scrolled to can hold.
  s.auto_scroll = false;
  // Stops at the top: from 7 a page up gives 0 instead of wrapping round.
  s.scroll = static_cast<std::uint16_t>(s.scroll > step ? s.scroll - step : 0);
  s.dirty = true;
  return false;
}
const spec::Registration down({"scroll_down", down_predicate, down_action, 8}, 25);
const spec::Registration bottom({"scroll_bottom", bottom_predicate, bottom_action, 8}, 26);
const spec::Registration up({"scroll_up", up_predicate, up_action, 8}, 27);
}  // namespace
}  // namespace scroll

namespace command_palette_toggle {
namespace {
bool predicate(const KeyEvent& k, const AppState&) {
  return matches_combo(prefs_cache::current().command_palette, k);
}
bool action(const KeyEvent&, AppState& s) {
  s.palette_open = !s.palette_open;
  // Query and cursor are cleared on opening, so the palette does not come up with the last search
  // in it.
  if (s.palette_open) {
    s.palette_query.clear();
    s.palette_cursor = 0;
  }
  toast(s, fmt::format("command palette: {}", s.palette_open ? "open" : "closed"), 60);
  s.dirty = true;
  return false;
}
const spec::Registration reg({"command_palette_toggle", predicate, action, 45}, 41);
}  // namespace
}  // namespace command_palette_toggle

namespace diff_zone_nav {
namespace {
bool predicate(const KeyEvent& k, const AppState&) {
  return is(k, K::Char) && exactly_ctrl(k) &&
         (k.code.ch == U'n' || k.code.ch == U'p' || k.code.ch == U'r' || k.code.ch == U'y');
}
bool action(const KeyEvent& k, AppState& s) {
  auto* zone = last_diff_zone(s);
  if (zone == nullptr) return true;
  const std::size_t n = zone->hunks.size();
  switch (k.code.ch) {
    case U'n':
      // The guard matters because n - 1 wraps round for a zone without hunks. With three hunks the
      // cursor stops at 2.
      if (n > 0) zone->cursor = std::min(zone->cursor + 1, n - 1);
      break;
    case U'p':
      if (zone->cursor > 0) --zone->cursor;
      break;
    case U'r':
      // Ctrl+R records decision 2 and Ctrl+Y decision 1 for the hunk under the cursor, which does
      // not move. The bound skips a zone with no hunks.
      if (zone->cursor < n) set_hunk_decision(*zone, zone->cursor, 2);
      break;
    default:
      if (zone->cursor < n) set_hunk_decision(*zone, zone->cursor, 1);
      break;
  }
  s.dirty = true;
  return false;
}
const spec::Registration reg({"diff_zone_nav", predicate, action, 50}, 44);
}  // namespace
}  // namespace diff_zone_nav

namespace toggle_docks {

// Finds the dock whose key was pressed; the first match wins. The bit comes from the position in
// the list, so reordering the docks would change what a saved docks_visible means, and kBits needs
// an entry for each dock.
std::optional<Dock> matched_dock(const KeyEvent& k) {
  static constexpr std::uint8_t kBits[4] = {1, 2, 4, 8};
  const auto& docks = prefs_cache::current().docks;
  for (std::size_t i = 0; i < docks.size(); ++i) {
    if (matches_combo(docks[i].combo, k)) return Dock{docks[i].name, kBits[i]};
  }
  return std::nullopt;
}

namespace {
bool predicate(const KeyEvent& k, const AppState&) { return matched_dock(k).has_value(); }
bool action(const KeyEvent& k, AppState& s) {
  // Looked up again because the predicate's result is not handed on to the action.
  auto dock = matched_dock(k);
  if (!dock) return true;
  // Flips one dock and leaves the others: with 5 (bits 1 and 4) the third dock gives 5 ^ 4 = 1,
  // off, and the second gives 5 ^ 2 = 7, on.
  s.docks_visible = static_cast<std::uint8_t>(s.docks_visible ^ dock->bit);
  prefs::io::set_key("docks_visible", std::int64_t{s.docks_visible});
  toast(s, fmt::format("dock {}: {}", dock->name, (s.docks_visible & dock->bit) ? "on" : "off"),
        60);
  s.dirty = true;
  return false;
}
const spec::Registration reg({"toggle_docks", predicate, action, 50}, 46);
}  // namespace
}  // namespace toggle_docks

namespace toggle_tool {
namespace {
bool predicate(const KeyEvent& k, const AppState&) { return is_ctrl_char(k, U'o'); }
bool action(const KeyEvent&, AppState& s) {
  // With no tool result to toggle, the key is reported as unused and no redraw is asked for.
  if (!toggle_last_tool_result(s)) return true;
  s.dirty = true;
  return false;
}
const spec::Registration reg({"toggle_tool", predicate, action, 50}, 47);
}  // namespace
}  // namespace toggle_tool

namespace toggle_layout_mode {
namespace {
bool predicate(const KeyEvent& k, const AppState&) { return is_ctrl_char(k, U'f'); }
bool action(const KeyEvent&, AppState& s) {
  s.focus_layout = !s.focus_layout;
  // Taken after the flip, so the saved preference and the toast both name the new layout.
  const char* word = s.focus_layout ? "focus" : "normal";
  prefs::io::set_key("layout_mode", std::string(word));
  toast(s, fmt::format("layout: {}", word), 60);
  s.dirty = true;
  return false;
}
const spec::Registration reg({"toggle_layout_mode", predicate, action, 50}, 49);
}  // namespace
}  // namespace toggle_layout_mode

namespace toggle_render_mode {
namespace {
bool predicate(const KeyEvent& k, const AppState&) { return is_ctrl_char(k, U'g'); }
bool action(const KeyEvent&, AppState& s) {
  s.raw_render = !s.raw_render;
  // The same word goes to the preferences and the toast, so what is saved and what is shown cannot
  // differ.
  const char* word = s.raw_render ? "raw" : "rich";
  prefs::io::set_key("render_mode", std::string(word));
  toast(s, fmt::format("render: {}", word), 60);
  s.dirty = true;
  return false;
}
const spec::Registration reg({"toggle_render_mode", predicate, action, 50}, 50);
}  // namespace
}  // namespace toggle_render_mode

}  // namespace vesk::repl::loop::run::keymap::bindings
