// The enumerated feature settings ("toggles"): one immutable record per toggle, registered
// before main runs, and the lookups over them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/config/types.h"
#include "vesk/util/error.h"

namespace vesk::settings_registry::def {

struct ToggleDef {
  std::string key;
  std::string section;
  std::string label;
  std::vector<std::string> states;
  std::string default_state;
  std::string description;
  std::string env_var;
  std::function<bool(std::string_view backend_kind)> applies;
  std::function<std::optional<std::string>(std::string_view state)> env_value;
};

// Adds a record to the process-wide list; only static registration records call it.
struct Registration {
  explicit Registration(const ToggleDef& def);
};

// Every toggle, by section then key, both compared bytewise.
std::vector<const ToggleDef*> all();
const ToggleDef* find(std::string_view key);
// "toggles.<key>" to its toggle; none for any other text.
const ToggleDef* for_key(std::string_view path);

// The global state: the stored text as stored when it is one of the states (ASCII case
// ignored), else the default.
std::string resolve_state(const config::AppConfig& config, const ToggleDef& def);
// The state as spelled in `states`, or "{key} expects one of [..], got: {value}".
Result<std::string> canonical_state(const ToggleDef& def, std::string_view value);

// The backend kinds the local engine's toggles apply to, and the same plus the compatible
// servers.
bool engine_set(std::string_view backend_kind);
bool engine_set_with_compat(std::string_view backend_kind);

// The environment value of an Off/On switch that the engine reads as set or unset: "1" for "On"
// (letter case ignored), else none.
std::optional<std::string> on_as_one(std::string_view state);

bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view text);

}  // namespace vesk::settings_registry::def
