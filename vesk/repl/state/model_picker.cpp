// The model picker's rows, filtering, cursor and favourites.
#include <unordered_set>

#include "vesk/catalog_services/services.h"
#include "vesk/model_files/roots/roots.h"
#include "vesk/repl/state/pickers.h"
#include "vesk/tui/measure.h"

namespace vesk::repl {

namespace {
// Builds the picker's list of rows and moves a cursor over it. The rows are not stored:
// display_rows derives them from items, favorites, collapsed and query, and cursor is an index
// into that result, so the methods that read the cursor rebuild the rows first. Changing the query
// filters the items again and resets the cursor, while a refresh keeps it within range. This
// initialiser registers the refresh function during static initialisation, so no caller has to do
// it.
const bool kRefreshInstalled = [] {
  set_model_picker_refresh([](ModelPickerState& p) { p.refresh_items(); });
  return true;
}();
}  // namespace

ModelPickerState ModelPickerState::create() {
  ModelPickerState s;
  s.items = model_catalog::query::filter::filter("");
  s.favorites = model_picker::favorites::load_favorites();
  return s;
}

std::vector<PickerRow> ModelPickerState::display_rows() const {
  std::vector<PickerRow> rows;
  std::unordered_set<std::size_t> fav_idx;
  std::vector<std::size_t> fav_order;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (favorites.contains(items[i].model_id)) {
      fav_idx.insert(i);
      fav_order.push_back(i);
    }
  }
  if (!fav_order.empty()) {
    rows.push_back({PickerRow::FavoritesHeader{}});
    for (std::size_t i : fav_order) rows.push_back({PickerRow::Model{i}});
  }
  // A header is added whenever the provider differs from the item before, so items must arrive
  // grouped: providers A, A, B give two headers, A, B, A would give three.
  std::string previous;
  bool group_collapsed = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string& p = items[i].provider;
    if (p != previous) {
      // Collapsing is ignored while a query is set, so that matches are not hidden.
      group_collapsed = query.empty() && collapsed.contains(p);
      rows.push_back({PickerRow::ProviderHeader{p, group_collapsed}});
      previous = p;
    }
    // A favourite is listed once, in the top group, and stays visible when its provider is
    // collapsed. The provider's header appears even if all its models are favourites.
    if (!fav_idx.contains(i) && !group_collapsed) rows.push_back({PickerRow::Model{i}});
  }
  if (query.empty()) {
    rows.push_back({PickerRow::ScanHeader{}});
    const std::size_t n = model_catalog::roots::file().roots.size();
    for (std::size_t i = 0; i < n; ++i) rows.push_back({PickerRow::Root{i}});
  }
  // Added in every case, so the list is never empty.
  rows.push_back({PickerRow::AddFolder{}});
  return rows;
}

void ModelPickerState::update_query(std::string text) {
  query = std::move(text);
  items = model_catalog::query::filter::filter(query);
  cursor = 0;
}

void ModelPickerState::push_char(char32_t c) {
  std::string q = query;
  tui::append_utf8(q, c);
  update_query(std::move(q));
}

void ModelPickerState::pop_char() {
  std::string q = query;
  const std::size_t n = tui::char_count(q);
  // Cuts at the start of the last character, not the last byte, so a multi-byte character goes
  // whole.
  if (n > 0) q.resize(tui::byte_offset_of_char(q, n - 1));
  update_query(std::move(q));
}

void ModelPickerState::refresh_items() {
  items = model_catalog::query::filter::filter(query);
  const std::size_t n = display_rows().size();
  // The new list may be shorter; the cursor then moves to its last row.
  cursor = n == 0 ? 0 : std::min(cursor, n - 1);
}

void ModelPickerState::select_down() {
  const std::size_t n = display_rows().size();
  if (n > 0) cursor = (cursor + 1) % n;
}

void ModelPickerState::select_up() {
  const std::size_t n = display_rows().size();
  if (n == 0) return;
  // cursor is unsigned, so row 0 is handled apart and wraps to the last row.
  cursor = cursor == 0 ? n - 1 : cursor - 1;
}

std::optional<std::size_t> ModelPickerState::cursor_root_idx() const {
  const auto rows = display_rows();
  if (cursor >= rows.size()) return std::nullopt;
  if (auto* r = std::get_if<PickerRow::Root>(&rows[cursor].value)) return r->index;
  return std::nullopt;
}

bool ModelPickerState::cursor_on_header() const {
  const auto rows = display_rows();
  if (cursor >= rows.size()) return false;
  const auto& v = rows[cursor].value;
  return std::holds_alternative<PickerRow::FavoritesHeader>(v) ||
         std::holds_alternative<PickerRow::ProviderHeader>(v);
}

bool ModelPickerState::cursor_on_add_folder() const {
  const auto rows = display_rows();
  return cursor < rows.size() && std::holds_alternative<PickerRow::AddFolder>(rows[cursor].value);
}

std::optional<std::string> ModelPickerState::selected_model_id() const {
  const auto rows = display_rows();
  if (cursor >= rows.size()) return std::nullopt;
  if (auto* m = std::get_if<PickerRow::Model>(&rows[cursor].value)) {
    if (m->index < items.size()) return items[m->index].model_id;
  }
  return std::nullopt;
}

// Only rows below the header come or go, so the cursor still points at the same header afterwards.
void ModelPickerState::toggle_collapse() {
  const auto rows = display_rows();
  if (cursor >= rows.size()) return;
  auto* h = std::get_if<PickerRow::ProviderHeader>(&rows[cursor].value);
  if (!h) return;
  if (h->collapsed) {
    collapsed.erase(h->provider);
  } else {
    collapsed.insert(h->provider);
  }
}

bool ModelPickerState::is_favorite(const std::string& model_id) const {
  return favorites.contains(model_id);
}

void ModelPickerState::toggle_favorite() {
  auto id = selected_model_id();
  if (!id || *id == "__detect__") return;
  // erase returns the number removed; 0 means the id was no favourite yet, so it is added.
  if (!favorites.erase(*id)) favorites.insert(*id);
  model_picker::favorites::write_toml(favorites);
}

}  // namespace vesk::repl
