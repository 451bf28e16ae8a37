/*
 * Turns a dotted key and a typed text into an assignment to one field of a configuration.
 * apply_setting walks a chain of key comparisons and passes a key it does not match to apply_rest,
 * whose chain ends in the toggle registry. Numbers, booleans and the manual/auto mode are parsed
 * before the field is written, so a rejected value leaves the configuration as it was. Text fields
 * take the value as given. Errors come back as finished messages; nothing here prints or saves.
 */
#include "vesk/repl/commands/settings/apply.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "vesk/settings_registry/def.h"

namespace vesk::repl::commands::settings::apply {
namespace {

// The whole value has to match one of the words; nothing is trimmed here.
bool any_of_ci(std::string_view v, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (settings_registry::def::equals_ignore_ascii_case(v, w)) return true;
  return false;
}

// T is deduced from the field, so the field's own width sets the accepted range: a 16-bit field
// refuses "65536" and keeps its old number.
template <class T>
std::expected<void, std::string> store_number(T& field, std::string_view value,
                                              std::string_view key) {
  auto n = parse<T>(value, key);
  if (!n) return std::unexpected(n.error());
  field = *n;
  return {};
}

// As with store_number, the field is written only after the parse has succeeded.
std::expected<void, std::string> store_bool(bool& field, std::string_view value,
                                            std::string_view key) {
  auto b = parse_bool(value, key);
  if (!b) return std::unexpected(b.error());
  field = *b;
  return {};
}

}  // namespace

std::expected<bool, std::string> parse_bool(std::string_view value, std::string_view key) {
  // Both lists ignore ASCII case, so "Yes" gives true. An empty value or "2" is in neither list
  // and ends in the error.
  if (any_of_ci(value, {"1", "on", "yes", "true"})) return true;
  if (any_of_ci(value, {"0", "no", "off", "false"})) return false;
  return std::unexpected(fmt::format("{} expects true/false, got: {}", key, value));
}

// Returns the literal and not the typed text, so "AUTO" is stored as "auto" and readers of the
// field can compare exactly.
std::expected<std::string, std::string> parse_mode(std::string_view value, std::string_view key) {
  if (any_of_ci(value, {"auto"})) return "auto";
  if (any_of_ci(value, {"manual"})) return "manual";
  return std::unexpected(fmt::format("{} expects manual/auto, got: {}", key, value));
}

template <class T>
std::expected<T, std::string> parse(std::string_view value, std::string_view key) {
  std::string_view digits = value;
  // std::from_chars does not accept a leading plus, so one is removed here. A second one, as in
  // "++5", stays and fails the digit test.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  T out{};
  // Refuses an empty text, a lone "+", a sign, blanks and prefixes such as "0x" before any
  // conversion is tried.
  bool ok = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (ok) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // Digits alone are not enough: "70000" passes the test above, but for a 16-bit T from_chars
    // reports it as out of range.
    ok = ec == std::errc() && end == digits.data() + digits.size();
  }
  if (!ok) return std::unexpected(fmt::format("{} expects a number, got: {}", key, value));
  return out;
}

// These match the extern template declarations in the header. The template body is visible only
// here, so a caller in another source file that needs a further T needs a line in both places.
template std::expected<std::uint16_t, std::string> parse(std::string_view, std::string_view);
template std::expected<std::uint32_t, std::string> parse(std::string_view, std::string_view);
template std::expected<std::uint64_t, std::string> parse(std::string_view, std::string_view);

// The first half of the key table: the sections the settings screen shows first.
std::expected<void, std::string> apply_setting(config::AppConfig& c, std::string_view key,
                                               std::string_view value) {
  // Cannot fail; it returns the same type as the store functions so that every branch below can be
  // a single return.
  auto text = [&](std::string& field) -> std::expected<void, std::string> {
    field = std::string(value);
    return {};
  };
  if (key == "provider.default") return text(c.provider.default_);
  if (key == "provider.model") return text(c.provider.model);
  if (key == "mlx.backend") return text(c.mlx.backend);
  if (key == "mlx.host") return text(c.mlx.host);
  if (key == "mlx.port") return store_number(c.mlx.port, value, key);
  if (key == "mlx.model") return text(c.mlx.model);
  if (key == "mlx.autostart") return store_bool(c.mlx.autostart, value, key);
  if (key == "mlx.auto_unload") return store_bool(c.mlx.auto_unload, value, key);
  if (key == "mlx.auto_stop_server") return store_bool(c.mlx.auto_stop_server, value, key);
  if (key == "security.permission_mode") return text(c.security.permission_mode);
  if (key == "performance.startup_budget_ms")
    return store_number(c.performance.startup_budget_ms, value, key);
  if (key == "performance.max_parallel_tools")
    return store_number(c.performance.max_parallel_tools, value, key);
  if (key == "performance.stream_buffer_bytes")
    return store_number(c.performance.stream_buffer_bytes, value, key);
  // Has to stay last: the message for an unknown key is made in apply_rest, after its own table
  // has been searched too.
  return apply_rest(c, key, value);
}

std::expected<void, std::string> apply_rest(config::AppConfig& c, std::string_view key,
                                            std::string_view value) {
  auto text = [&](std::string& field) -> std::expected<void, std::string> {
    field = std::string(value);
    return {};
  };
  if (key == "identity.name") return text(c.identity.name);
  if (key == "identity.tagline") return text(c.identity.tagline);
  if (key == "identity.identity_response") return text(c.identity.identity_response);
  if (key == "identity.hide_provider") return store_bool(c.identity.hide_provider, value, key);
  if (key == "search.backend") return text(c.search.backend);
  if (key == "tips.enabled") return store_bool(c.tips.enabled, value, key);
  if (key == "tips.mode") return text(c.tips.mode);
  if (key == "tips.on_start") return store_bool(c.tips.on_start, value, key);
  if (key == "tips.during_chat") return store_bool(c.tips.during_chat, value, key);
  if (key == "tips.turn_cooldown") return store_number(c.tips.turn_cooldown, value, key);
  if (key == "training.self_update_mode") {
    // Parsed on its own because the field is a string but only two spellings are allowed.
    auto mode = parse_mode(value, key);
    if (!mode) return std::unexpected(mode.error());
    c.training.self_update_mode = *mode;
    return {};
  }
  if (key == "training.auto_consume_data")
    return store_bool(c.training.auto_consume_data, value, key);
  // Splits the two messages: a key outside "toggles." is an unknown setting, while one inside it
  // goes on to the registry and may be an unknown toggle.
  if (!key.starts_with("toggles."))
    return std::unexpected(fmt::format("unknown editable setting: {}", key));
  const settings_registry::def::ToggleDef* def = settings_registry::def::for_key(key);
  if (!def) return std::unexpected(fmt::format("unknown toggle: {}", key));
  // The definition decides which states this toggle accepts and in what form they are stored; its
  // error text is passed on unchanged.
  auto state = settings_registry::def::canonical_state(*def, value);
  if (!state) return std::unexpected(state.error().message());
  // Stored under the key from the definition, not the one passed in, so the map holds the
  // registry's spelling.
  c.toggles[def->key] = *state;
  return {};
}

}  // namespace vesk::repl::commands::settings::apply
