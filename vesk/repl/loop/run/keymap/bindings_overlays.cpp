// The folder modal, the model picker with its inline folder editor, and the provider picker.
#include <cwctype>

#include "vesk/model_files/roots/roots.h"
#include "vesk/repl/loop/run/keymap/handlers.h"
#include "vesk/repl/loop/run/keymap/spec.h"

namespace vesk::repl::loop::run::keymap::bindings {

namespace {
using tui::KeyEvent;
using K = tui::KeyCode::Kind;

// The character a key types, folded to lower case (Shift+D is still d).
bool is_letter(const KeyEvent& k, char32_t lower) {
  // Drives three overlays, each an optional in AppState that exists while the overlay is open.
  // Predicates test that optional and the actions dereference it unchecked, so an action may run
  // only after its own predicate held for the same state. The folder modal can open on top of the
  // model picker, which is why some picker predicates also require that no modal is open and why
  // closing the modal refreshes the picker. Choosing a model or provider applies nothing here; it
  // leaves a PendingAsync item. The modal's input and the picker's inline editor share feed() for
  // editing.
  return is(k, K::Char) && (k.code.ch == lower || k.code.ch == std::towupper(lower));
}
bool is_any_of(const KeyEvent& k, char32_t a, char32_t b, char32_t c) {
  return is_letter(k, a) || is_letter(k, b) || is_letter(k, c);
}
// Folds the key for the switches below, so that D and d reach the same case.
char32_t folded(const KeyEvent& k) { return static_cast<char32_t>(std::towlower(k.code.ch)); }

// Keys that edit a one-line text area.
void feed(tui::TextArea& area, const KeyEvent& k) {
  switch (k.code.kind) {
    case K::Char:
      area.insert_char(k.code.ch);
      break;
    case K::Backspace:
      if (has(k.modifiers, tui::KeyModifiers::Alt)) {
        // Alt+Backspace measures the word first: the cursor jumps to its start, the column is
        // noted, and the cursor is put back. With "foo bar" and the cursor at 7 the start is 4, so
        // three deletions leave "foo ". At column 0 nothing is deleted.
        const auto [row, before] = area.cursor();
        area.move_cursor(tui::CursorMove::WordBack);
        const std::size_t after = area.cursor().second;
        // delete_char removes the character before the cursor, so the cursor must be back at the
        // old column before the loop.
        area.set_cursor(row, before);
        for (std::size_t i = after; i < before; ++i) area.delete_char();
      } else {
        area.delete_char();
      }
      break;
    case K::Delete:
      area.delete_next_char();
      break;
    case K::Left:
      area.move_cursor(tui::CursorMove::Back);
      break;
    case K::Right:
      area.move_cursor(tui::CursorMove::Forward);
      break;
    case K::Home:
      area.move_cursor(tui::CursorMove::Head);
      break;
    case K::End:
      area.move_cursor(tui::CursorMove::End);
      break;
    // Other keys leave the text as it is; callers may pass any key.
    default:
      break;
  }
}

// Looks the folder up afresh on each call. An index past the end gives nullopt, and the callers
// supply their own fallback text.
std::optional<std::string> root_path(std::size_t i) {
  const auto roots = model_catalog::roots::file().roots;
  if (i < roots.size()) return roots[i].path;
  return std::nullopt;
}

// Common ending of the actions here: ask for a redraw and return false.
bool consumed(AppState& s) {
  s.dirty = true;
  return false;
}
}  // namespace

// --- folder modal ---
namespace folder_modal_esc {
namespace {
bool predicate(const KeyEvent& k, const AppState& s) { return is(k, K::Esc) && s.folder_modal; }
bool action(const KeyEvent&, AppState& s) {
  auto& m = *s.folder_modal;
  // Each Esc steps back one level: an open delete question first, then an edit in progress, and
  // then the modal itself.
  if (m.confirm_delete) {
    m.confirm_delete.reset();
    m.status.clear();
  } else if (m.editing) {
    m.cancel_edit();
  } else {
    s.folder_modal.reset();
    // The picker may still be open underneath, and the modal may have changed the folders it
    // lists.
    if (s.model_picker) s.model_picker->refresh_items();
  }
  return consumed(s);
}
const spec::Registration reg({"folder_modal_esc", predicate, action, 0}, 4);
}  // namespace
}  // namespace folder_modal_esc

namespace folder_modal_enter {
namespace {
bool predicate(const KeyEvent& k, const AppState& s) { return is(k, K::Enter) && s.folder_modal; }
bool action(const KeyEvent&, AppState& s) {
  auto& m = *s.folder_modal;
  // Checked in the same order as for Esc, so Enter answers an open delete question before it can
  // commit any text.
  if (m.confirm_delete) {
    m.confirm_remove();
  } else if (m.editing) {
    m.commit_edit();
  } else {
    m.commit_add();
  }
  m.reset_cursor_blink();
  return consumed(s);
}
const spec::Registration reg({"folder_modal_enter", predicate, action, 0}, 5);
}  // namespace
}  // namespace folder_modal_enter

namespace folder_modal_ops {
namespace {
bool predicate(const KeyEvent& k, const AppState& s) {
  if (!s.folder_modal || !at_most_shift(k) || !is_any_of(k, U'd', U'e', U'm')) return false;
  const auto& m = *s.folder_modal;
  // The letters are commands only while the input is empty and there is a folder to act on. Once a
  // path has been started, as in "/me", they fall to folder_modal_nav and are typed; with no
  // folders yet they are typed from the start.
  return !m.editing && !m.confirm_delete && FolderModalState::root_count() > 0 &&
         m.input_text().empty();
}
bool action(const KeyEvent& k, AppState& s) {
  auto& m = *s.folder_modal;
  switch (folded(k)) {
    case U'd':
      m.ask_delete();
      break;
    case U'e':
      m.begin_edit();
      break;
    // The predicate admits just d, e and m, so the default case is m.
    default:
      m.toggle_mute();
      break;
  }
  m.reset_cursor_blink();
  return consumed(s);
}
const spec::Registration reg({"folder_modal_ops", predicate, action, 0}, 6);
}  // namespace
}  // namespace folder_modal_ops

namespace folder_modal_nav {
namespace {
// Enter and Esc are missing from this list because they have bindings of their own above.
bool predicate(const KeyEvent& k, const AppState& s) {
  if (!s.folder_modal) return false;
  switch (k.code.kind) {
    case K::Backspace:
    case K::Left:
    case K::Right:
    case K::Up:
    case K::Down:
    case K::Home:
    case K::End:
    case K::Delete:
    case K::Char:
      return true;
    default:
      return false;
  }
}
bool action(const KeyEvent& k, AppState& s) {
  auto& m = *s.folder_modal;
  // While the delete question is open these keys are swallowed: no text changes and the selection
  // stays on the folder being asked about.
  if (m.confirm_delete) return false;
  if (is(k, K::Up)) {
    // The index is held at 0 on the first row.
    if (m.selected > 0) --m.selected;
  } else if (is(k, K::Down)) {
    m.down();
  } else {
    feed(m.input, k);
  }
  m.reset_cursor_blink();
  return consumed(s);
}
const spec::Registration reg({"folder_modal_nav", predicate, action, 1}, 8);
}  // namespace
}  // namespace folder_modal_nav

// --- model picker ---
namespace picker_add_type {
namespace {
// No test of the key: while the inline editor is open any key belongs to it, and those feed() does
// not know change nothing.
bool predicate(const KeyEvent&, const AppState& s) {
  return s.model_picker && s.model_picker->editor;
}
bool action(const KeyEvent& k, AppState& s) {
  auto& p = *s.model_picker;
  if (is(k, K::Enter)) {
    p.commit_add_folder();
  } else if (is(k, K::Esc)) {
    // The three go together. Otherwise editing_root would still name a folder, or the hint still
    // show, with no editor open.
    p.editor.reset();
    p.editing_root.reset();
    p.hint.clear();
  } else {
    feed(*p.editor, k);
  }
  return consumed(s);
}
const spec::Registration reg({"picker_add_type", predicate, action, 1}, 7);
}  // namespace
}  // namespace picker_add_type

namespace picker_confirm_delete {
namespace {
bool predicate(const KeyEvent& k, const AppState& s) {
  return (is(k, K::Enter) || is(k, K::Esc)) && s.model_picker && s.model_picker->pending_delete;
}
bool action(const KeyEvent& k, AppState& s) {
  auto& p = *s.model_picker;
  // Takes the index and ends the question in one step, so the folder cannot be confirmed a second
  // time whichever key was pressed. The predicate guarantees there is a value.
  const std::size_t i = *std::exchange(p.pending_delete, std::nullopt);
  if (is(k, K::Enter)) {
    p.remove_root(i);
  } else {
    p.hint.clear();
  }
  return consumed(s);
}
const spec::Registration reg({"picker_confirm_delete", predicate, action, 1}, 9);
}  // namespace
}  // namespace picker_confirm_delete

namespace picker_root_ops {
namespace {
bool predicate(const KeyEvent& k, const AppState& s) {
  if (!at_most_shift(k) || !is_any_of(k, U'd', U'e', U'm')) return false;
  if (s.folder_modal || !s.model_picker) return false;
  const auto& p = *s.model_picker;
  // Commands only when the cursor is on a folder row, with no editor or delete question open. On
  // other rows the same letters still satisfy picker_char.
  return !p.editor && !p.pending_delete && p.cursor_root_idx().has_value();
}
bool action(const KeyEvent& k, AppState& s) {
  auto& p = *s.model_picker;
  const std::size_t i = *p.cursor_root_idx();
  switch (folded(k)) {
    case U'd':
      // Nothing is deleted yet: the index is kept and picker_confirm_delete acts on it at the next
      // Enter, or drops it at Esc.
      p.pending_delete = i;
      p.hint = "Delete " + root_path(i).value_or("?") +
               " from model-roots.toml? Enter confirm · Esc cancel";
      break;
    case U'e':
      p.begin_edit_root(i, root_path(i).value_or(""));
      break;
    default:
      p.toggle_root(i);
      break;
  }
  return consumed(s);
}
const spec::Registration reg({"picker_root_ops", predicate, action, 2}, 11);
}  // namespace
}  // namespace picker_root_ops

namespace picker_add_folder {
namespace {
bool predicate(const KeyEvent& k, const AppState& s) {
  // Refused while a modal is open, since the action would replace it with a fresh one and lose
  // what was typed there.
  return at_most_shift(k) && is_letter(k, U'a') && s.model_picker && !s.folder_modal;
}
bool action(const KeyEvent&, AppState& s) {
  s.folder_modal = FolderModalState::create();
  return consumed(s);
}
const spec::Registration reg({"picker_add_folder", predicate, action, 3}, 12);
}  // namespace
}  // namespace picker_add_folder

namespace picker_favorite {
namespace {
bool predicate(const KeyEvent& k, const AppState& s) {
  return at_most_shift(k) && is_letter(k, U'f') && s.model_picker;
}
bool action(const KeyEvent&, AppState& s) {
  s.model_picker->toggle_favorite();
  return consumed(s);
}
const spec::Registration reg({"picker_favorite", predicate, action, 4}, 14);
}  // namespace
}  // namespace picker_favorite

namespace picker_backspace {
namespace {
bool predicate(const KeyEvent& k, const AppState& s) {
  return is(k, K::Backspace) && s.model_picker;
}
bool action(const KeyEvent&, AppState& s) {
  s.model_picker->pop_char();
  return consumed(s);
}
const spec::Registration reg({"picker_backspace", predicate, action, 5}, 15);
}  // namespace
}  // namespace picker_backspace

namespace picker_char {
namespace {
bool predicate(const KeyEvent& k, const AppState& s) {
  // At most Shift is allowed, so Ctrl and Alt combinations do not end up in the picker's text.
  return is(k, K::Char) && at_most_shift(k) && s.model_picker;
}
bool action(const KeyEvent& k, AppState& s) {
  s.model_picker->push_char(k.code.ch);
  return consumed(s);
}
const spec::Registration reg({"picker_char", predicate, action, 5}, 16);
}  // namespace
}  // namespace picker_char

namespace picker_esc {
namespace {
bool predicate(const KeyEvent& k, const AppState& s) {
  // With the modal on top, Esc belongs to the modal and must not close the picker beneath it.
  return is(k, K::Esc) && s.model_picker && !s.folder_modal;
}
bool action(const KeyEvent&, AppState& s) {
  s.model_picker.reset();
  return consumed(s);
}
const spec::Registration reg({"picker_esc", predicate, action, 5}, 17);
}  // namespace
}  // namespace picker_esc

namespace picker_up {
namespace {
bool predicate(const KeyEvent& k, const AppState& s) { return is(k, K::Up) && s.model_picker; }
bool action(const KeyEvent&, AppState& s) {
  s.model_picker->select_up();
  return consumed(s);
}
const spec::Registration reg({"picker_up", predicate, action, 5}, 20);
}  // namespace
}  // namespace picker_up

namespace picker_down {
namespace {
bool predicate(const KeyEvent& k, const AppState& s) { return is(k, K::Down) && s.model_picker; }
bool action(const KeyEvent&, AppState& s) {
  s.model_picker->select_down();
  return consumed(s);
}
const spec::Registration reg({"picker_down", predicate, action, 5}, 19);
}  // namespace
}  // namespace picker_down

namespace picker_enter {
namespace {
bool predicate(const KeyEvent& k, const AppState& s) {
  return is(k, K::Enter) && without_shift(k) && s.model_picker;
}
bool action(const KeyEvent&, AppState& s) {
  auto& p = *s.model_picker;
  // Kept in a local because row points into it through the whole chain below.
  const auto rows = p.display_rows();
  // A cursor past the last row, or an empty list, gives null. The row tests are then skipped and
  // the last two branches decide.
  const PickerRow* row = p.cursor < rows.size() ? &rows[p.cursor] : nullptr;
  if (row && std::holds_alternative<PickerRow::Root>(row->value)) {
    const std::size_t i = std::get<PickerRow::Root>(row->value).index;
    p.begin_edit_root(i, root_path(i).value_or(""));
  } else if (row && std::holds_alternative<PickerRow::AddFolder>(row->value)) {
    s.folder_modal = FolderModalState::create();
  } else if (row && (std::holds_alternative<PickerRow::FavoritesHeader>(row->value) ||
                     std::holds_alternative<PickerRow::ProviderHeader>(row->value) ||
                     std::holds_alternative<PickerRow::ScanHeader>(row->value))) {
    // A header stands for a group, so Enter folds or unfolds it and the picker stays open.
    p.toggle_collapse();
  } else if (auto id = p.selected_model_id()) {
    // This one id leaves the picker open. It is still passed on as ApplyModel like any other.
    if (*id != "__detect__") s.model_picker.reset();
    pend(s, PendingAsync::ApplyModel{*id});
  } else {
    // Neither a special row nor a model is under the cursor: just close.
    s.model_picker.reset();
  }
  return consumed(s);
}
const spec::Registration reg({"picker_enter", predicate, action, 40}, 39);
}  // namespace
}  // namespace picker_enter

// --- provider picker ---
namespace provider_picker_nav {
namespace {
bool predicate(const KeyEvent& k, const AppState& s) {
  return (is(k, K::Up) || is(k, K::Down) || is(k, K::PageUp) || is(k, K::PageDown)) &&
         !with_ctrl(k) && s.provider_picker;
}
bool action(const KeyEvent& k, AppState& s) {
  auto& p = *s.provider_picker;
  // A page is five single steps, so paging follows the same edge handling as the arrow keys.
  const int steps = is(k, K::PageUp) || is(k, K::PageDown) ? 5 : 1;
  const bool up = is(k, K::Up) || is(k, K::PageUp);
  for (int i = 0; i < steps; ++i) up ? p.select_up() : p.select_down();
  // With no items there is no valid row, so the index is brought back to 0 whatever the steps did
  // to it.
  if (p.items.empty()) p.selected = 0;
  return consumed(s);
}
const spec::Registration reg({"provider_picker_nav", predicate, action, 40}, 37);
}  // namespace
}  // namespace provider_picker_nav

namespace provider_picker_enter {
namespace {
bool predicate(const KeyEvent& k, const AppState& s) {
  return is(k, K::Enter) && without_shift(k) && s.provider_picker;
}
bool action(const KeyEvent&, AppState& s) {
  // Read before the reset, which destroys the picker that knows the selection.
  auto id = s.provider_picker->selected_provider_id();
  s.provider_picker.reset();
  // Without a selection the picker closes and nothing is applied.
  if (id) pend(s, PendingAsync::ApplyProvider{*id});
  return consumed(s);
}
const spec::Registration reg({"provider_picker_enter", predicate, action, 40}, 38);
}  // namespace
}  // namespace provider_picker_enter

namespace provider_picker_esc {
namespace {
bool predicate(const KeyEvent& k, const AppState& s) { return is(k, K::Esc) && s.provider_picker; }
bool action(const KeyEvent&, AppState& s) {
  s.provider_picker.reset();
  return consumed(s);
}
const spec::Registration reg({"provider_picker_esc", predicate, action, 40}, 40);
}  // namespace
}  // namespace provider_picker_esc

}  // namespace vesk::repl::loop::run::keymap::bindings
