// The folder modal's operations over the model-roots file.
#include "vesk/catalog_services/services.h"
#include "vesk/model_files/roots/edit.h"
#include "vesk/model_files/roots/roots.h"
#include "vesk/repl/state/pickers.h"

namespace vesk::repl {

namespace {
namespace roots = model_catalog::roots;
// Lets the user add, edit, mute and delete model roots, with the outcome shown in `status`. The
// list is read through roots::file() when needed, and `selected`, `editing` and `confirm_delete`
// are indexes into it. Editing and deleting take two steps: the first stores the index, the second
// takes it out and applies the change. After a successful change the catalog is reloaded and its
// count goes into the status.
std::string models(std::uint64_t n) { return " — " + std::to_string(n) + " models"; }
}  // namespace

FolderModalState FolderModalState::create() {
  FolderModalState s;
  s.blink_at = std::chrono::steady_clock::now();
  return s;
}

std::size_t FolderModalState::root_count() { return roots::file().roots.size(); }

void FolderModalState::down() {
  const std::size_t n = root_count();
  if (n > 0 && selected + 1 < n) ++selected;
}

void FolderModalState::begin_edit() {
  const auto list = roots::file().roots;
  // With an empty list or a stale selection no edit starts, and the input and status stay as they
  // were.
  if (selected >= list.size()) return;
  editing = selected;
  input = tui::TextArea();
  input.insert_str(list[selected].path);
  status = "Editing → Enter save · Esc cancel";
}

void FolderModalState::cancel_edit() {
  editing.reset();
  input = tui::TextArea();
  status.clear();
}

// Takes the first line alone; further lines in the text area are ignored.
std::string FolderModalState::input_text() const {
  return input.lines().empty() ? std::string() : input.lines().front();
}

void FolderModalState::commit_edit() {
  // Taking the index out ends the edit even when saving fails, and a second call does nothing.
  const auto i = std::exchange(editing, std::nullopt);
  if (!i) return;
  auto r = roots::set_path(*i, input_text());
  status = r ? "Updated" + models(model_catalog::reload::reload()) : "Failed: " + r.error();
  input = tui::TextArea();
}

void FolderModalState::commit_add() {
  const std::string text = input_text();
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return;
  auto r = roots::add_root(text);
  if (!r) {
    status = "Failed: " + r.error();
    // Returning here keeps the typed text, so it can be corrected; commit_edit clears it either
    // way.
    return;
  }
  status = "Added \"" + *r + "\"" + models(model_catalog::reload::reload());
  const std::size_t n = root_count();
  // Selects the last entry; the test for 0 keeps the subtraction from wrapping.
  selected = n == 0 ? 0 : n - 1;
  input = tui::TextArea();
}

void FolderModalState::toggle_mute() {
  auto r = roots::toggle_enabled(selected);
  // `r` tells whether the call worked, `*r` whether the root is now enabled.
  status = r ? std::string(*r ? "Enabled" : "Muted") + models(model_catalog::reload::reload())
             : "Failed: " + r.error();
}

void FolderModalState::ask_delete() {
  const auto list = roots::file().roots;
  if (selected >= list.size()) return;
  confirm_delete = selected;
  status = "Delete " + list[selected].path + "? Enter confirm · Esc cancel";
}

void FolderModalState::confirm_remove() {
  const auto i = std::exchange(confirm_delete, std::nullopt);
  if (!i) return;
  auto r = roots::remove(*i);
  if (!r) {
    status = "Failed: " + r.error();
    return;
  }
  status = "Removed" + models(model_catalog::reload::reload());
  // Removing the last of three roots leaves `selected` at 2 with a count of 2, so it moves to 1.
  // At 0 it stays, even if the list is now empty.
  if (selected != 0 && selected >= root_count()) --selected;
}

bool FolderModalState::tick_cursor(std::chrono::steady_clock::time_point now) {
  if (now - blink_at < std::chrono::milliseconds(500)) return false;
  cursor_visible = !cursor_visible;
  // The next half second counts from this tick, so a late tick delays the following flip instead
  // of causing several at once.
  blink_at = now;
  return true;
}

void FolderModalState::reset_cursor_blink() {
  cursor_visible = true;
  blink_at = std::chrono::steady_clock::now();
}

}  // namespace vesk::repl
