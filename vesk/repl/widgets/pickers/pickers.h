// The widgets of the model picker, the provider picker, the folder modal, the command palette
// modal and the palette popup. Each draws one frame from the session's state and changes none
// of it. Fixed colours, no theme roles (the palette's frame takes the brand accent).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/repl/state/app_state.h"
#include "vesk/tui/buffer.h"
#include "vesk/tui/rect.h"
#include "vesk/tui/text.h"

namespace vesk::repl::widgets::pickers {

// Fills the frame's overlay slots with these widgets. Idempotent.
void install();

struct ModelPickerWidget {
  const ModelPickerState& state;
  void render(tui::Rect area, tui::Buffer& buf) const;
};

namespace model_picker {
// The status line's text and style.
tui::Line status_line(const ModelPickerState& state);
// The first row the list shows for `selected` in a list of `height` lines.
std::size_t first_row(std::size_t selected, std::size_t height);
void render_list(tui::Buffer& buf, tui::Rect area, const ModelPickerState& state);
namespace util {
// At most `max` characters; a longer text as its first max − 3 and "..." (empty below 4).
std::string truncate(std::string_view text, std::size_t max);
}  // namespace util
namespace folder_hint {
// HOME at the start of the text replaced by "~" (a text prefix test).
std::string short_(std::string_view path);
// "…" and the end of `short_` when it has more than `max` characters; empty for 0.
std::string fit(std::string_view path, std::size_t max);
}  // namespace folder_hint
namespace colors {
using ColorMap = std::map<std::string, std::array<std::uint8_t, 3>>;
// `.vesk/provider_colors.yaml` under the home directory; any fault gives the empty map.
ColorMap load_color_map();
ColorMap parse_color_map(std::string_view yaml_text);
// Built on first use, kept for the process.
const ColorMap& color_map();
tui::Color provider_color(const std::string& name);
}  // namespace colors
}  // namespace model_picker

struct ProviderPickerWidget {
  const ProviderPickerState& state;
  void render(tui::Rect area, tui::Buffer& buf) const;
};
namespace provider_picker {
tui::Line item_line(const ProviderPickerItem& item, bool selected, const std::string& current);
}

struct FolderModalWidget {
  const FolderModalState& state;
  void render(tui::Rect area, tui::Buffer& buf) const;
};
namespace folder_modal {
// The middle cell of splits (100 − p) / 2 %, p %, (100 − p) / 2 % both ways.
tui::Rect centered(std::uint16_t width_pct, std::uint16_t height_pct, tui::Rect area);
// HOME at the start replaced by "~", then "…" and the end when longer than `max`.
std::string shorten(std::string_view path, std::size_t max);
}  // namespace folder_modal

struct PaletteEntry {
  std::string name;
  std::string description;
};

namespace palette {
// The query's first case-insensitive occurrence in the name in bold; every span White on
// (200, 0, 0) when selected, (200, 0, 0) otherwise.
std::vector<tui::Span> name_spans(std::string_view name, std::string_view query, bool selected);
}  // namespace palette

struct CommandPaletteModal {
  std::string query;
  std::vector<PaletteEntry> entries;
  std::size_t selected = 0;
  // The brand accent; (0, 100, 210) for "blue", else (200, 0, 0).
  tui::Color accent;
  static std::size_t first_shown(std::size_t entries, std::size_t rows, std::size_t selected);
  static tui::Line row(const PaletteEntry& entry, std::string_view query, bool selected,
                       tui::Color accent);
  void render(tui::Rect area, tui::Buffer& buf) const;
};

struct PalettePopupWidget {
  std::optional<std::size_t> selected;
  std::vector<CommandMatch> entries;
  void render(tui::Rect area, tui::Buffer& buf) const;
};

}  // namespace vesk::repl::widgets::pickers
