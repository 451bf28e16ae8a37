// The full-screen session's whole state: composer, transcript, steer queue, overlays, the
// pending action, the engine-event channel, the identity in the chrome, turn status and view
// settings. Owned by the main loop's task; no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/engine/usage_snapshot.h"
#include "vesk/permissions/permissions.h"
#include "vesk/repl/paste/burst.h"
#include "vesk/repl/paste/guard.h"
#include "vesk/repl/state/composer_state.h"
#include "vesk/repl/state/history.h"
#include "vesk/repl/state/pending.h"
#include "vesk/repl/state/pickers.h"
#include "vesk/turn_events/engine_event.h"
#include "vesk/util/rt/channel.h"

namespace vesk::engine {
class Engine;
}

namespace vesk::repl {

using Instant = std::chrono::steady_clock::time_point;
// Whole milliseconds of the turn bookkeeping.
__extension__ typedef unsigned __int128 Millis;

// 0 steers the running turn, 1 a steer the turn ended before taking, 2 a follow-up turn.
enum class SteerTier : std::uint8_t { Steer = 0, Rejected = 1, Queued = 2 };

struct SteerItem {
  std::string text;
  SteerTier tier = SteerTier::Steer;
  bool operator==(const SteerItem&) const = default;
};

// One completion candidate: what replaces the typed text, and its description.
struct CommandMatch {
  std::string name;
  std::string description;
};

struct Toast {
  std::string text;
  std::uint8_t ticks_left = 0;
};

struct HintRect {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool contains(std::uint16_t col, std::uint16_t row) const {
    return col >= x && col < x + width && row >= y && row < y + height;
  }
  bool operator==(const HintRect&) const = default;
};

struct RevSearch {
  std::string query;
  std::size_t skip = 0;
  // Newest-first match over `history`, ASCII case-insensitive, passing `skip` matches.
  std::optional<std::size_t> match_idx(const std::vector<std::string>& history) const;
};

struct RewindEntry {
  std::string label;
  std::size_t turn = 0;  // prompts before it
};

struct RewindModalState {
  std::vector<RewindEntry> entries;
  std::size_t selected = 0;
  // One entry per prompt cell, the selection on the last; none without prompts.
  static std::optional<RewindModalState> from_cells(const std::vector<HistoryCell>& cells);
};
// A prompt of more than 60 bytes as its first 57 (fewer, to end on a character) and "…".
std::string rewind_label(std::string_view prompt);

struct PermissionDialogState {
  std::string summary;
  std::optional<rt::Sender<permissions::PromptChoice>> reply;
  // Rows of a question taller than the frame scrolled past (the arrow and page keys).
  std::size_t scroll = 0;
  // When the dialog appeared; answer keys pass for a moment after it.
  std::chrono::steady_clock::time_point opened_at = std::chrono::steady_clock::now();
};

struct NeedsInputState {
  std::string question;
  std::optional<rt::Sender<std::string>> reply;
};

struct AgentStatusEntry {
  std::string id;
  std::string label;
  std::string text;
  Instant started{};
  SubagentState state = SubagentState::Starting;
};

// "ASK", "EDIT", "AUTO", "YOLO".
std::string mode_to_label(permissions::PermissionMode mode);
// "[BUILD]" and the like.
std::string agent_mode_to_label(permissions::AgentMode mode);

struct AppState {
  // The session's record: the provider's name and model, the agent mode, working directory and
  // identity setting of `engine`, the interface preferences, the composer stash and the git
  // branch of the working directory.
  static AppState create(const engine::Engine& engine);
  // The initial values alone, a fresh event channel; reads no file.
  AppState();

  AppState(AppState&&) = default;
  AppState& operator=(AppState&&) = default;

  // --- composer and input ---
  ComposerState composer;
  std::vector<std::string> input_history;
  std::optional<std::size_t> history_idx;
  std::optional<RevSearch> rev_search;
  std::optional<std::string> composer_stash;
  paste::PasteBurst paste_burst;
  paste::PasteGuard paste_guard;

  // --- transcript and view ---
  HistoryState history;
  std::uint16_t scroll = 0;
  bool auto_scroll = true;
  std::optional<HintRect> jump_hint_area;
  bool raw_render = false;
  bool focus_layout = false;
  std::uint8_t docks_visible = 0;

  // --- queue, notices, palette ---
  std::vector<SteerItem> steer_queue;
  std::vector<Toast> toasts;
  std::vector<CommandMatch> palette_matches;
  std::optional<std::size_t> palette_selected;
  bool palette_open = false;
  std::string palette_query;
  std::size_t palette_cursor = 0;

  // --- overlays and modals ---
  std::optional<ModelPickerState> model_picker;
  std::optional<FolderModalState> folder_modal;
  std::optional<ProviderPickerState> provider_picker;
  std::optional<PermissionDialogState> permission_dialog;
  std::optional<NeedsInputState> needs_input;
  std::optional<RewindModalState> rewind;

  // --- the loop ---
  std::optional<PendingAsync> pending;
  EngineEventSender engine_tx;
  EngineEventReceiver engine_rx;

  // --- identity shown in the chrome ---
  std::string mode_label;
  std::string session_tag;
  std::string model;
  std::string provider;
  std::string cwd;
  bool hide_provider = false;
  std::optional<std::string> git_branch;
  std::vector<std::filesystem::path> added_dirs;

  // --- turn status and bookkeeping ---
  bool busy = false;
  bool streaming = false;
  std::uint64_t spinner_ticks = 0;
  std::optional<Instant> turn_started;
  std::optional<Instant> first_output_at;
  std::optional<Instant> first_text_at;
  std::optional<Instant> segment_started;
  Millis decode_ms = 0;
  std::uint64_t thinking_bytes = 0;
  std::uint64_t output_tokens_total = 0;
  std::uint64_t reasoning_tokens_total = 0;
  engine::UsageRecord last_usage;
  bool usage_in_segment = false;
  bool usage_seen = false;
  std::string think_buffer;
  bool in_think = false;
  std::vector<AgentStatusEntry> agent_statuses;
  std::optional<std::vector<std::string>> suggestions;
  bool detecting = false;
  std::optional<Instant> last_ctrl_c;
  std::optional<Instant> last_esc;

  // --- redraw ---
  bool dirty = true;
  bool needs_clear = false;
  bool should_quit = false;

  // --- steering queue; queued items keep their transcript rows in step ---
  void push_steer(std::string text, SteerTier tier);
  void push_steer_pending(std::string text) { push_steer(std::move(text), SteerTier::Queued); }
  std::optional<std::string> pop_front_tier(SteerTier tier);
  std::optional<std::string> pop_steer();
  std::vector<std::string> drain_tier(SteerTier tier);
  std::vector<std::string> drain_all_steers();
  // Every Steer item becomes Rejected (the turn ended); true when any changed.
  bool reject_pending_steers();

  // `scroll` := total rows at `width` (logical lines when 0) minus `height`, at least 0.
  void scroll_to_bottom(std::uint16_t height, std::uint16_t width);
  void toast(std::string text, std::uint8_t ticks);
};

}  // namespace vesk::repl
