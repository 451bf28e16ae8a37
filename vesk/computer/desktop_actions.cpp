/*
 * Turns JSON action input into one xdotool command line and runs it. Actions that name an
 * application go through in_app, which puts the raise and focus commands in front of the action's
 * own arguments, so a single xdotool process carries out both in order; a click skips this and
 * goes straight to run. Errors from the window lookup or the runner come back unchanged, and the
 * output of a successful run is dropped. No state is kept between calls.
 */
#include "vesk/computer/desktop_actions.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "vesk/computer/desktop.h"
#include "vesk/util/text_case.h"

namespace vesk::computer::actions {

namespace {

using Json = nlohmann::json;
using Args = std::vector<std::string>;

// xdotool's arguments that raise and focus the application's window.
std::expected<Args, std::string> activate(const std::string& app) {
  auto found = desktop::find_app(app);
  if (!found) return std::unexpected(found.error());
  // target() takes the front of a list, so this relies on find_app giving an error, not an empty
  // result, when no window matches.
  const std::string id = desktop::window_arg(found->target().id);
  return Args{"xdotool", "windowraise", id, "windowfocus", id};
}

std::expected<void, std::string> run(const Args& argv) {
  auto out = desktop::run_program(argv);
  if (!out) return std::unexpected(out.error());
  return {};
}

// Activation followed by `rest`, as one run.
std::expected<void, std::string> in_app(const std::string& app, const Args& rest) {
  auto argv = activate(app);
  if (!argv) return std::unexpected(argv.error());
  // `rest` may be empty; the command line then only raises and focuses the window.
  argv->insert(argv->end(), rest.begin(), rest.end());
  return run(*argv);
}

std::optional<std::int64_t> signed_integer(const Json& input, const char* key) {
  if (!input.is_object()) return std::nullopt;
  const auto it = input.find(key);
  if (it == input.end()) return std::nullopt;
  // nlohmann::json also answers true to is_number_integer() for unsigned numbers, so this case
  // must come first. Otherwise 18446744073709551615 would be converted to a negative number
  // instead of being refused.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

// The text appended after "type": xdotool reads everything after "--" as text.
Args type_args(const std::string& text) {
  // Without text there is no "type" command at all, so set-and-replace with empty text ends after
  // ctrl+a.
  if (text.empty()) return {};
  return {"type", "--", text};
}

}  // namespace

std::expected<void, std::string> click(const Json& input) {
  const auto x = signed_integer(input, "x");
  if (!x) return std::unexpected(std::string("missing x"));
  const auto y = signed_integer(input, "y");
  if (!y) return std::unexpected(std::string("missing y"));
  // The "--" ends the options, so a negative coordinate such as -5 is read as a position.
  return run({"xdotool", "mousemove", "--", std::to_string(*x), std::to_string(*y), "click", "1"});
}

std::expected<void, std::string> scroll(const std::string& app, const Json& input) {
  // contains() comes first because operator[] on a const object must not be given a missing key.
  // Any value but the exact string "up" scrolls down.
  const bool up = input.is_object() && input.contains("direction") && input["direction"] == "up";
  std::uint64_t count = 3;
  if (input.is_object() && input.contains("amount")) {
    const Json& amount = input["amount"];
    // An amount of 50 becomes 20, while -1 and 2.5 match neither branch and keep the default of 3.
    if (amount.is_number_unsigned()) {
      count = amount.get<std::uint64_t>();
    } else if (amount.is_number_integer() && amount.get<std::int64_t>() >= 0) {
      count = static_cast<std::uint64_t>(amount.get<std::int64_t>());
    }
    if (count > 20) count = 20;
  }
  Args rest;
  // An amount of 0 sends no key, yet the window is still raised and focused.
  if (count > 0) {
    rest.emplace_back("key");
    for (std::uint64_t i = 0; i < count; ++i) rest.emplace_back(up ? "Up" : "Down");
  }
  return in_app(app, rest);
}

std::expected<void, std::string> select_text(const std::string& app, const Json& input) {
  std::string mode = "all";
  // A mode that is not a string counts as absent, so it selects all.
  if (input.is_object() && input.contains("mode") && input["mode"].is_string())
    mode = input["mode"].get<std::string>();
  if (mode != "all")
    return std::unexpected(
        std::string("only mode=all is implemented without the native AXTextMarker backend"));
  return in_app(app, {"key", "ctrl+a"});
}

namespace keyboard {

std::expected<void, std::string> keystroke(const std::string& app, const std::string& text,
                                           bool select_all) {
  // "type" has to come last, since it takes the rest of the line as text: select_all with "x"
  // gives key ctrl+a type -- x.
  Args rest;
  if (select_all) rest = {"key", "ctrl+a"};
  const Args typed = type_args(text);
  rest.insert(rest.end(), typed.begin(), typed.end());
  return in_app(app, rest);
}

std::expected<void, std::string> press_key(const std::string& app, const std::string& key) {
  // Both "delete" and "backspace" give BackSpace; the keysym Delete is not reachable through this
  // table.
  static const std::pair<const char*, const char*> kKeys[] = {
      {"up", "Up"},         {"down", "Down"},        {"left", "Left"},           {"right", "Right"},
      {"tab", "Tab"},       {"enter", "Return"},     {"return", "Return"},       {"esc", "Escape"},
      {"escape", "Escape"}, {"delete", "BackSpace"}, {"backspace", "BackSpace"},
  };
  const std::string lower = util::lower_full(key);
  for (const auto& [name, keysym] : kKeys) {
    if (lower == name) return in_app(app, {"key", keysym});
  }
  // The original spelling is typed, not the lower-cased copy, so "Home" arrives as H, o, m, e.
  return in_app(app, type_args(key));
}

}  // namespace keyboard
}  // namespace vesk::computer::actions
