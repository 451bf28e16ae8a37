// The actions of the "osascript" backend on the X11 desktop, each one xdotool run. Those that
// address the application first raise and focus its window; keys and text then go to whatever
// has the keyboard focus in it.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

namespace vesk::computer::actions {

// A left click at the screen position "x", "y" (JSON integers); the application is not raised.
std::expected<void, std::string> click(const nlohmann::json& input);

// Arrow up when "direction" is "up", else arrow down, "amount" times (a non-negative integer,
// at most 20; 3 otherwise).
std::expected<void, std::string> scroll(const std::string& app, const nlohmann::json& input);

// Select all (ctrl+a) when "mode" is absent or "all"; other modes are refused.
std::expected<void, std::string> select_text(const std::string& app, const nlohmann::json& input);

namespace keyboard {

// Types `text`, after ctrl+a when `select_all` is on.
std::expected<void, std::string> keystroke(const std::string& app, const std::string& text,
                                           bool select_all);

// A key of the key table (up, down, left, right, tab, enter/return, esc/escape,
// delete/backspace; lower-cased first) pressed as its keysym; any other name is typed as text.
std::expected<void, std::string> press_key(const std::string& app, const std::string& key);

}  // namespace keyboard
}  // namespace vesk::computer::actions
