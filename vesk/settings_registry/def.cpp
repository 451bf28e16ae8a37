/*
 * Keeps the process-wide list of toggle records and answers questions about it. Registration
 * constructors append pointers during static initialization; all() hands out a sorted copy, which
 * find and for_key search. State texts are matched without regard to ASCII case, while keys and
 * backend kinds are compared exactly.
 */
#include "vesk/settings_registry/def.h"

#include <fmt/format.h>

#include <algorithm>

#include "vesk/settings_registry/controls/controls.h"

namespace vesk::settings_registry::def {
namespace {

// A function-local static is built on first use, so a module may register before this source's own
// globals are initialized.
std::vector<const ToggleDef*>& registry() {
  static std::vector<const ToggleDef*> list;
  return list;
}

}  // namespace

Registration::Registration(const ToggleDef& def) { registry().push_back(&def); }

std::vector<const ToggleDef*> all() {
  // The control modules register themselves; naming them here keeps the linker from dropping
  // a module that nothing else refers to.
  if (!controls::link_all()) return {};
  // Sorting a copy hides the registration order, which depends on the order in which the modules
  // are initialized.
  std::vector<const ToggleDef*> out = registry();
  std::sort(out.begin(), out.end(), [](const ToggleDef* a, const ToggleDef* b) {
    if (a->section != b->section) return a->section < b->section;
    return a->key < b->key;
  });
  return out;
}

const ToggleDef* find(std::string_view key) {
  for (const ToggleDef* d : all())
    if (d->key == key) return d;
  return nullptr;
}

const ToggleDef* for_key(std::string_view path) {
  constexpr std::string_view kPrefix = "toggles.";
  if (path.size() < kPrefix.size() || !path.starts_with(kPrefix)) return nullptr;
  // "toggles." alone leaves an empty key, which matches no record.
  return find(path.substr(kPrefix.size()));
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::optional<std::string> on_as_one(std::string_view state) {
  if (ascii_lower(state) == "on") return "1";
  return std::nullopt;
}

namespace {
bool is_state(const ToggleDef& def, std::string_view text) {
  return std::any_of(def.states.begin(), def.states.end(),
                     [&](const std::string& s) { return equals_ignore_ascii_case(s, text); });
}
}  // namespace

// Keeps the stored spelling, so "ON" comes back as "ON" and env_value has to handle case itself. A
// text outside the states is dropped silently in favour of the default.
std::string resolve_state(const config::AppConfig& config, const ToggleDef& def) {
  auto it = config.toggles.find(def.key);
  if (it != config.toggles.end() && is_state(def, it->second)) return it->second;
  return def.default_state;
}

// Unlike resolve_state, it returns the listed spelling, "NF4" for "nf4", and reports a bad value
// instead of replacing it.
Result<std::string> canonical_state(const ToggleDef& def, std::string_view value) {
  for (const std::string& s : def.states)
    if (equals_ignore_ascii_case(s, value)) return s;
  std::string list = "[";
  for (size_t i = 0; i < def.states.size(); ++i)
    list += fmt::format("{}\"{}\"", i ? ", " : "", def.states[i]);
  list += "]";
  return std::unexpected(
      Error::config(fmt::format("{} expects one of {}, got: {}", def.key, list, value)));
}

// Letter case counts, so "MLX_TARVO" is no engine kind.
bool engine_set(std::string_view k) {
  return k == "auto" || k == "mlxtarvo" || k == "mlx_tarvo" || k == "mlx-tarvo";
}

bool engine_set_with_compat(std::string_view k) {
  return engine_set(k) || k == "openai_compat" || k == "openai-compat";
}

}  // namespace vesk::settings_registry::def
