// The interface preferences file ~/.vesk/tui.toml: small readers that read it afresh at each
// call (any problem reads as a missing value) and read-modify-write setters.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vesk::repl::rendering::tui_prefs {

namespace io {

// The home directory joined with ".vesk/tui.toml"; nothing without a home directory.
std::optional<std::filesystem::path> path();

std::optional<std::int64_t> get_int(std::string_view key);
std::optional<std::string> get_str(std::string_view key);
std::optional<bool> get_bool(std::string_view key);

using Value = std::variant<std::int64_t, bool, std::string>;

// Sets `key` in the `tui` table, keeping every other table and key. The file is rewritten with
// tables and keys sorted by name (comments are not kept), through an atomic replace. Skipped
// without a home directory, when ~/.vesk does not exist, and when the file exists but cannot be
// read or does not parse (so a typo never costs the rest of the file). When `tui` is there but
// not a table, the value is dropped and the file only re-serialised.
void set_key(std::string_view key, const Value& value);

}  // namespace io

namespace status {
// The redraw tick: missing or ≤ 0 gives 16, 1 to 8 give 8, larger values as they are.
std::uint64_t load_status_refresh_ms();
}  // namespace status

namespace docks {
// Bit 0 todo, 1 question, 2 permission, 3 revert; a value outside 0 to 255 gives 0.
std::uint8_t load_docks_visible();
void save_docks_visible(std::uint8_t set);
// (dock name, key combination) for todo, question, permission and revert, in that order.
std::vector<std::pair<std::string, std::string>> load_dock_keys();
}  // namespace docks

namespace layout {
bool load_auto_scroll();  // missing: true
bool load_layout_mode();  // true (focus) only for exactly "focus"
void save_layout_mode(bool focus);
}  // namespace layout

namespace render {
bool load_render_mode();  // true (raw) only for exactly "raw"
void save_render_mode(bool raw);
}  // namespace render

namespace stash {
std::optional<std::string> load_composer_stash();  // a non-empty string, else nothing
// A non-empty text sets the stash; nothing or an empty text removes the key.
void save_composer_stash(std::optional<std::string_view> text);
}  // namespace stash

namespace keybindings {
// The action's combination from the `keybindings` table inside `tui`, else `fallback`.
std::string load_keybinding(std::string_view action, std::string_view fallback);
// Writes action = combination there, creating both tables when missing.
void save_keybinding(std::string_view action, std::string_view combination);
}  // namespace keybindings

}  // namespace vesk::repl::rendering::tui_prefs
