// The application state's construction, steering queue, reverse search, rewind list and labels.
#include "vesk/repl/state/app_state.h"

#include <algorithm>

#include "vesk/engine/engine.h"
#include "vesk/repl/rendering/tui_prefs.h"
#include "vesk/repl/state/text_util.h"
#include "vesk/util/git_discovery.h"

namespace vesk::repl {

namespace prefs = rendering::tui_prefs;

// Fills a new AppState from the engine and the preferences, then manages the steer items waiting
// in it. An item lives in `steer_queue`, and a Queued one also has a row in `history`; push_steer,
// the two pops and drain_all_steers change both sides together and set `dirty` for a redraw. The
// rest picks a match for reverse search and builds the rewind list from the prompt cells.
std::string mode_to_label(permissions::PermissionMode mode) {
  switch (mode) {
    case permissions::PermissionMode::Ask:
      return "ASK";
    case permissions::PermissionMode::AcceptEdits:
      return "EDIT";
    case permissions::PermissionMode::Auto:
      return "AUTO";
    // Bypass shares the return after the switch, which also gives the function a result for a
    // value outside the enumerators.
    case permissions::PermissionMode::Bypass:
      break;
  }
  return "YOLO";
}

std::string agent_mode_to_label(permissions::AgentMode mode) {
  return "[" + std::string(permissions::label(mode)) + "]";
}

AppState::AppState() {
  auto [tx, rx] = rt::unbounded_channel<EngineEvent>();
  engine_tx = std::move(tx);
  engine_rx = std::move(rx);
}

AppState AppState::create(const engine::Engine& engine) {
  AppState s;
  s.composer_stash = prefs::stash::load_composer_stash();
  s.auto_scroll = prefs::layout::load_auto_scroll();
  s.raw_render = prefs::render::load_render_mode();
  s.focus_layout = prefs::layout::load_layout_mode();
  s.docks_visible = prefs::docks::load_docks_visible();
  s.mode_label = agent_mode_to_label(engine.agent_mode());
  s.model = engine.provider_model();
  s.provider = engine.provider_name();
  s.cwd = engine.cwd().string();
  s.hide_provider = engine.identity().hide_provider;
  // Outside a repository no root is found and `git_branch` stays empty.
  if (const auto root = util::git::find_git_root(engine.cwd()))
    s.git_branch = util::git::get_branch(*root);
  return s;
}

void AppState::push_steer(std::string text, SteerTier tier) {
  // The row must be added before the next line moves `text` away.
  if (tier == SteerTier::Queued) history.add_queued_row(text);
  steer_queue.push_back(SteerItem{std::move(text), tier});
  dirty = true;
}

std::optional<std::string> AppState::pop_front_tier(SteerTier tier) {
  // Finds the oldest item of the tier and passes over the others. With a (Queued), b (Steer), c
  // (Queued), asking for Queued gives a.
  const auto it = std::find_if(steer_queue.begin(), steer_queue.end(),
                               [&](const SteerItem& i) { return i.tier == tier; });
  if (it == steer_queue.end()) return std::nullopt;
  std::string text = std::move(it->text);
  steer_queue.erase(it);
  // Items and rows are both added at the end, so the oldest Queued item belongs to the first
  // queued row.
  if (tier == SteerTier::Queued) history.pop_first_queued_row();
  dirty = true;
  return text;
}

// Takes the newest item of whatever tier. If it is Queued, no later Queued item exists, so its row
// is the last queued one.
std::optional<std::string> AppState::pop_steer() {
  if (steer_queue.empty()) return std::nullopt;
  SteerItem item = std::move(steer_queue.back());
  steer_queue.pop_back();
  if (item.tier == SteerTier::Queued) history.pop_last_queued_row();
  dirty = true;
  return std::move(item.text);
}

std::vector<std::string> AppState::drain_tier(SteerTier tier) {
  std::vector<std::string> out;
  std::vector<SteerItem> keep;
  for (auto& i : steer_queue) {
    if (i.tier == tier)
      out.push_back(std::move(i.text));
    else
      keep.push_back(std::move(i));
  }
  steer_queue = std::move(keep);
  if (!out.empty()) dirty = true;
  return out;
}

std::vector<std::string> AppState::drain_all_steers() {
  std::vector<std::string> out;
  bool queued = false;
  for (auto& i : steer_queue) {
    queued = queued || i.tier == SteerTier::Queued;
    out.push_back(std::move(i.text));
  }
  // Every Queued item leaves at once, so one call can remove all their rows.
  if (queued) history.clear_queued_rows();
  if (!steer_queue.empty()) dirty = true;
  steer_queue.clear();
  return out;
}

bool AppState::reject_pending_steers() {
  bool changed = false;
  for (auto& i : steer_queue) {
    if (i.tier == SteerTier::Steer) {
      // The tier changes in place, so the item keeps its position. Steer items have no transcript
      // row, and `history` needs no change.
      i.tier = SteerTier::Rejected;
      changed = true;
    }
  }
  if (changed) dirty = true;
  return changed;
}

void AppState::scroll_to_bottom(std::uint16_t height, std::uint16_t width) {
  // The cap keeps the result within the 16 bits of `scroll`. Without it, 70000 rows at height 40
  // would wrap to 4424; with it they give 65495.
  const std::size_t total = std::min<std::size_t>(history.visual_line_count(width), 65535);
  scroll = static_cast<std::uint16_t>(total > height ? total - height : 0);
}

void AppState::toast(std::string text, std::uint8_t ticks) {
  toasts.push_back(Toast{std::move(text), ticks});
  dirty = true;
}

namespace {
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Bytes of multi-byte UTF-8 characters lie outside A to Z and stay as they are.
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
}  // namespace

std::optional<std::size_t> RevSearch::match_idx(const std::vector<std::string>& history) const {
  // An empty query would be found in every entry, so it is ruled out first.
  if (query.empty()) return std::nullopt;
  const std::string q = ascii_lower(query);
  std::size_t passed = 0;
  // The test comes before the decrement, so the index runs from the last entry to 0 without
  // wrapping, and an empty history is never indexed.
  for (std::size_t i = history.size(); i-- > 0;) {
    if (ascii_lower(history[i]).find(q) == std::string::npos) continue;
    // With {"git a", "ls", "git b"}, query "GIT" and skip 1, index 2 is passed over and 0 is
    // returned; skip 2 finds nothing.
    if (passed == skip) return i;
    ++passed;
  }
  return std::nullopt;
}

std::string rewind_label(std::string_view prompt) {
  // The limit counts bytes, not characters. The ellipsis takes 3 bytes in UTF-8, so 57 bytes and
  // the mark come to 60 again.
  if (prompt.size() <= 60) return std::string(prompt);
  return std::string(text::head_bytes(prompt, 57)) + "…";
}

std::optional<RewindModalState> RewindModalState::from_cells(
    const std::vector<HistoryCell>& cells) {
  RewindModalState s;
  for (const auto& c : cells) {
    if (const auto* p = c.get_if<Prompt>())
      s.entries.push_back(RewindEntry{rewind_label(p->text), s.entries.size()});
  }
  // Must come before the subtraction below, which would wrap for an empty list.
  if (s.entries.empty()) return std::nullopt;
  s.selected = s.entries.size() - 1;
  return s;
}

}  // namespace vesk::repl
