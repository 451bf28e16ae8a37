// The session state as the key map sees it, and the few small steps on it that many bindings
// share.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/repl/state/app_state.h"

namespace vesk::repl::loop::run::keymap {

using AppState = repl::AppState;
using ComposerState = repl::ComposerState;
using SteerTier = repl::SteerTier;
using clock_instant = std::chrono::steady_clock::time_point;

inline void push_toast(AppState& s, std::string text, std::uint8_t ticks) {
  s.toast(std::move(text), ticks);
}

// Each new pending action replaces the one that was there.
inline void pend(AppState& s, PendingAsync p) { s.pending = std::move(p); }
inline void pend_submit(AppState& s, std::string text) {
  pend(s, PendingAsync::Submit{std::move(text)});
}
inline void pend_submit_image(AppState& s, std::string path, std::string prompt) {
  pend(s, PendingAsync::SubmitImage{std::move(path), std::move(prompt)});
}
inline void pend_slash(AppState& s, std::string line) {
  pend(s, PendingAsync::Slash{std::move(line)});
}
inline void pend_auto_route(AppState& s, bool on) { pend(s, PendingAsync::AutoRoute{on}); }
inline void pend_quit(AppState& s) { pend(s, PendingAsync::Quit{}); }
inline void pend_open_model_picker(AppState& s) { pend(s, PendingAsync::OpenModelPicker{}); }
inline void pend_open_provider_picker(AppState& s) { pend(s, PendingAsync::OpenProviderPicker{}); }
inline void pend_toggle_mode(AppState& s) { pend(s, PendingAsync::ToggleMode{}); }
inline void pend_rewind(AppState& s, std::size_t turn) { pend(s, PendingAsync::Rewind{turn}); }

inline std::string completion_text(const CommandMatch& m) { return m.name; }

inline clock_instant permission_opened_at(const PermissionDialogState& d) { return d.opened_at; }
// A reply whose receiver is gone fails silently; the dialog is closed either way.
inline void send_permission_reply(PermissionDialogState& d, permissions::PromptChoice c) {
  if (d.reply) (void)d.reply->try_send(c);
}
inline void send_needs_input_reply(NeedsInputState& q, std::string text) {
  if (q.reply) (void)q.reply->try_send(std::move(text));
}

inline std::optional<RewindModalState> rewind_from_cells(const AppState& s) {
  return RewindModalState::from_cells(s.history.cells());
}

inline DiffZone* last_diff_zone(AppState& s) { return s.history.last_diff_zone_mut(); }
inline void set_hunk_decision(DiffZone& z, std::size_t i, int decision) {
  z.hunks[i].decision = static_cast<HunkDecision>(decision);
}
inline bool toggle_last_tool_result(AppState& s) { return s.history.toggle_last_tool_collapsed(); }

inline void folder_modal_insert(FolderModalState& m, std::string_view text) {
  m.input.insert_str(text);
}

// Whether a slash command may run while a turn is in progress. The slash commands keep that
// list; until they name their admin commands, none is.
bool is_admin_command(std::string_view name);

}  // namespace vesk::repl::loop::run::keymap
