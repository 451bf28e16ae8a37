// The states of the model picker, the folder modal and the provider picker while they are open.
// The overlay code fills and steps them; the frame draws them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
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
};

struct FolderModalState {
  tui::TextArea input;                 // used as a single line
  std::optional<std::size_t> editing;  // absent: the input adds a new folder
  std::optional<std::size_t> confirm_delete;
  std::string status;
  std::chrono::steady_clock::time_point blink_at{};
  std::size_t selected = 0;
  bool cursor_visible = true;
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
