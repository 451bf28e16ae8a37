// The favourites file and the picker's inline editing of the model roots.
#include <toml++/toml.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "vesk/catalog_services/services.h"
#include "vesk/model_files/roots/edit.h"
#include "vesk/model_files/roots/roots.h"
#include "vesk/repl/state/pickers.h"
#include "vesk/util/atomic.h"
#include "vesk/util/env_lock.h"
#include "vesk/util/plain_text.h"
#include "vesk/util/utf8.h"

namespace vesk::repl {

namespace model_picker::favorites {
namespace fs = std::filesystem;
// The favourites follow HOME alone: another home lookup would move them when HOME is unset.
fs::path home_vesk() {
  // An unset HOME, or one that is not valid UTF-8, falls back to ".", so the favourites then live
  // in ./.vesk.
  const auto home_var = vesk::util::env::get("HOME");
  const char* home = home_var ? home_var->c_str() : nullptr;
  fs::path base = home && util::is_valid_utf8(home) ? fs::path(home) : fs::path(".");
  return base / ".vesk";
}
fs::path toml_path() { return home_vesk() / "favorites.toml"; }
fs::path json_path() { return home_vesk() / "favorites.json"; }

// Reading is all or nothing: a missing file, a parse error, a missing or non-array `favorites` key
// or one element that is not a string gives the empty set.
std::set<std::string> load_favorites() {
  std::error_code ec;
  // The JSON file is consulted only while no TOML file exists. The second check is needed because
  // migrate_json returns without writing when the JSON is missing or unusable.
  if (!fs::exists(toml_path(), ec)) migrate_json();
  if (!fs::exists(toml_path(), ec)) return {};
  auto text = util::read_utf8_file(toml_path());
  if (!text) return {};
  toml::table doc;
  try {
    doc = toml::parse(*text);
  } catch (const toml::parse_error&) {
    return {};
  }
  const toml::array* arr = doc["favorites"].as_array();
  if (!arr) return {};
  std::set<std::string> out;
  for (const toml::node& n : *arr) {
    auto s = n.value<std::string>();
    // One wrong element drops the whole list: ["a", 1] loads as empty, not as {"a"}.
    if (!s) return {};
    out.insert(*s);
  }
  return out;
}

// Collects every id before writing, so a bad element leaves no TOML file behind. The JSON file
// stays in place; once the TOML exists, load_favorites no longer looks at it.
void migrate_json() {
  auto text = util::read_utf8_file(json_path());
  if (!text) return;
  // With exceptions turned off, a syntax error comes back as a discarded value, which the next
  // line tests.
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return;
  std::set<std::string> ids;
  for (const auto& v : j) {
    if (!v.is_string()) return;
    ids.insert(v.get<std::string>());
  }
  write_toml(ids);
}

// Replaces the whole file with one id per line, each followed by a comma: {"a"} becomes `favorites
// = [`, `    "a",`, `]`. An empty set gives `favorites = []`.
void write_toml(const std::set<std::string>& ids) {
  std::string out = "favorites = [";
  if (!ids.empty()) out += "\n";
  // std::set orders by bytes already.
  for (const std::string& id : ids) out += "    " + vesk::util::toml_basic(id) + ",\n";
  out += "]\n";
  (void)util::atomic_write(toml_path(), out);
}
}  // namespace model_picker::favorites

namespace model_picker::add_folder {
tui::TextArea editor(std::string_view text) {
  tui::TextArea area;
  area.insert_str(text);
  area.move_cursor(tui::CursorMove::End);
  return area;
}

// The common end of adding, editing, removing and muting a folder. A failure only sets the hint;
// the catalogue and the rows stay as they were.
void apply_roots_change(ModelPickerState& p, const std::expected<std::string, std::string>& r) {
  if (!r) {
    p.hint = "Failed: " + r.error();
    return;
  }
  // The reload must come before refresh_items, which rebuilds the picker's list from the
  // catalogue.
  const std::uint64_t n = model_catalog::reload::reload();
  p.refresh_items();
  p.hint = *r + " — " + std::to_string(n) + " models";
}
}  // namespace model_picker::add_folder

namespace {
// The row of root `i` in the current list.
std::optional<std::size_t> root_row(const ModelPickerState& p, std::size_t i) {
  const auto rows = p.display_rows();
  for (std::size_t k = 0; k < rows.size(); ++k) {
    // Compares the index stored in the row, because `k` also counts the headers and models listed
    // before the folders.
    if (auto* r = std::get_if<PickerRow::Root>(&rows[k].value); r && r->index == i) return k;
  }
  return std::nullopt;
}
}  // namespace

// Setting `editing_root` is what makes commit_add_folder replace this root's path instead of
// adding a folder.
void ModelPickerState::begin_edit_root(std::size_t index, std::string path) {
  editing_root = index;
  editor = model_picker::add_folder::editor(path);
  hint = "Edit folder → model-roots.toml · ←→ Home End ⌥⌫ · Enter save · Esc cancel";
}

void ModelPickerState::begin_add_folder() {
  editing_root.reset();
  editor = model_picker::add_folder::editor("");
  hint = "New folder → model-roots.toml · type or paste a path · Enter add · Esc cancel";
}

void ModelPickerState::cancel_add_folder() {
  editor.reset();
  editing_root.reset();
  hint.clear();
}

// Lines are joined with nothing between them, and a closed editor gives "".
std::string ModelPickerState::add_text() const {
  std::string out;
  if (editor)
    for (const std::string& l : editor->lines()) out += l;
  return out;
}

void ModelPickerState::commit_add_folder() {
  // The text has to be taken before the editor is reset, since add_text reads it from there. Both
  // editing fields are cleared up front, so the editor closes whether the change succeeds or
  // fails.
  const std::string text = add_text();
  const std::optional<std::size_t> index = std::exchange(editing_root, std::nullopt);
  editor.reset();
  // Blank text counts as a cancel: no root is changed and nothing is reloaded.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    hint.clear();
    return;
  }
  namespace roots = model_catalog::roots;
  std::expected<std::string, std::string> outcome;
  if (index) {
    auto r = roots::set_path(*index, text);
    outcome = r ? std::expected<std::string, std::string>("Updated") : std::unexpected(r.error());
  } else {
    auto r = roots::add_root(text);
    outcome = r ? std::expected<std::string, std::string>("Added \"" + *r + "\"")
                : std::unexpected(r.error());
  }
  model_picker::add_folder::apply_roots_change(*this, outcome);
}

void ModelPickerState::remove_root(std::size_t index) {
  auto r = model_catalog::roots::remove(index);
  model_picker::add_folder::apply_roots_change(
      *this,
      r ? std::expected<std::string, std::string>("Removed folder") : std::unexpected(r.error()));
  // The cursor goes to the root before the removed one, or to the new first root when index 0
  // went. With no folder row to find, it stays where the refresh left it.
  if (auto row = root_row(*this, index == 0 ? 0 : index - 1)) cursor = *row;
}

void ModelPickerState::toggle_root(std::size_t index) {
  auto r = model_catalog::roots::toggle_enabled(index);
  model_picker::add_folder::apply_roots_change(
      *this, r ? std::expected<std::string, std::string>(*r ? "Folder enabled" : "Folder muted")
               : std::unexpected(r.error()));
  // The rows were rebuilt and models may have come or gone above the folders, so the root's row is
  // looked up again.
  if (auto row = root_row(*this, index)) cursor = *row;
}

}  // namespace vesk::repl
