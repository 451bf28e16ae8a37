// The states of the model picker, the folder modal and the provider picker while they are open.
// The overlay code fills and steps them; the frame draws them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vesk/model_catalog/catalog.h"
#include "vesk/tui/textarea.h"

namespace vesk::repl {

// One row of the model picker's list, kinds in declaration order.
struct PickerRow {
  struct AddFolder {};
  struct ScanHeader {};
  struct Root {
    std::size_t index = 0;  // position in the model-roots file
  };
  struct FavoritesHeader {};
  struct ProviderHeader {
    std::string provider;
    bool collapsed = false;
  };
  struct Model {
    std::size_t index = 0;  // position in `items`
  };
  std::variant<AddFolder, ScanHeader, Root, FavoritesHeader, ProviderHeader, Model> value;
};

struct ModelPickerState {
  std::optional<std::size_t> editing_root;  // absent: the editor adds a new folder
  std::optional<std::size_t> pending_delete;
  std::optional<tui::TextArea> editor;  // the inline folder editor, one line
  std::string query;
  std::vector<model_catalog::ModelEntry> items;
  std::string current_model;
  std::string hint;
  std::set<std::string> collapsed;
  std::set<std::string> favorites;
  std::size_t cursor = 0;
  std::uint64_t detect_done = 0;
  std::uint64_t detect_total = 0;
  std::uint64_t detect_ok = 0;
  bool detecting = false;

  // Every catalogue entry, the favourites file's ids, all else empty.
  static ModelPickerState create();
  // Favourites, provider groups, scan folders while the query is empty, the add-folder row.
  std::vector<PickerRow> display_rows() const;
  void update_query(std::string text);
  void push_char(char32_t c);
  void pop_char();
  void refresh_items();
  void select_down();
  void select_up();
  std::optional<std::size_t> cursor_root_idx() const;
  bool cursor_on_header() const;
  bool cursor_on_add_folder() const;
  std::optional<std::string> selected_model_id() const;
  void toggle_collapse();
  bool is_favorite(const std::string& model_id) const;
  void toggle_favorite();

  // Inline editing of the scan folders.
  void begin_edit_root(std::size_t index, std::string path);
  void begin_add_folder();
  void cancel_add_folder();
  std::string add_text() const;
  void commit_add_folder();
  void remove_root(std::size_t index);
  void toggle_root(std::size_t index);
};

namespace model_picker {
namespace favorites {
std::filesystem::path home_vesk();
std::filesystem::path toml_path();
std::filesystem::path json_path();
std::set<std::string> load_favorites();
void migrate_json();
void write_toml(const std::set<std::string>& ids);
inline void save_favorites(const std::set<std::string>& ids) { write_toml(ids); }
}  // namespace favorites
namespace add_folder {
// A one-line text area holding `text`, the cursor at its end.
tui::TextArea editor(std::string_view text);
// A success message (reload and report the model count) or an error text ("Failed: {}").
void apply_roots_change(ModelPickerState& picker,
                        const std::expected<std::string, std::string>& outcome);
}  // namespace add_folder
}  // namespace model_picker

struct FolderModalState {
  tui::TextArea input;                 // used as a single line
  std::optional<std::size_t> editing;  // absent: the input adds a new folder
  std::optional<std::size_t> confirm_delete;
  std::string status;
  std::chrono::steady_clock::time_point blink_at{};
  std::size_t selected = 0;
  bool cursor_visible = true;

  static FolderModalState create();
  void down();
  void begin_edit();
  void cancel_edit();
  void commit_edit();
  void commit_add();
  void toggle_mute();
  void ask_delete();
  void confirm_remove();
  // Flips the blink phase when 500 ms have passed since the last change; true when it did.
  bool tick_cursor(std::chrono::steady_clock::time_point now);
  void reset_cursor_blink();
  std::string input_text() const;
  static std::size_t root_count();
};

struct ProviderPickerItem {
  struct GroupHeader {
    std::string label;
  };
  struct ProviderEntry {
    std::string id;
    std::string display_name;
  };
  std::variant<GroupHeader, ProviderEntry> value;
};

struct ProviderPickerState {
  std::vector<ProviderPickerItem> items;
  std::string current;
  std::size_t selected = 0;

  // The providers of the description files in five groups, the current one selected.
  static ProviderPickerState create(const std::string& current);
  struct Spec {
    std::string id;
    std::string display_name;
  };
  static ProviderPickerState create(const std::string& current, const std::vector<Spec>& specs);
  void select_down();
  void select_up();
  std::optional<std::string> selected_provider_id() const;
};

}  // namespace vesk::repl

namespace vesk::repl {
// The picker module's `refresh_items` (the catalogue filter of the unchanged query, the cursor
// clamped to the rows); the detection handlers call it through this slot while a picker is open.
// Empty until the picker module installs it.
using ModelPickerRefresh = void (*)(ModelPickerState&);
void set_model_picker_refresh(ModelPickerRefresh fn);
void refresh_items(ModelPickerState& picker);
}  // namespace vesk::repl
