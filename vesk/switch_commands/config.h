// The built-in provider catalogue that `vesk switch`, `vesk models` and `vesk auto-route` offer:
// eleven entries, each a provider environment file template and the addresses to probe.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::app::switch_commands {

struct SwitchConfig {
  std::string id;
  std::string display_name;
  // "online", "cloud", "offline" or "auto".
  std::string group;
  // The variable that holds the user's API key; none for keyless entries.
  std::optional<std::string> env_key;
  std::string test_url;
  std::string test_model;
  std::string active_model_label;
  // The vesk.env contents, with "{key}" where the API key goes.
  std::string env_template;

  template <class F>
  static void describe(F& f) {
    f.name("SwitchConfig");
    f.field("id", &SwitchConfig::id);
    f.field("display_name", &SwitchConfig::display_name);
    f.field("group", &SwitchConfig::group);
    f.field("env_key", &SwitchConfig::env_key);
    f.field("test_url", &SwitchConfig::test_url);
    f.field("test_model", &SwitchConfig::test_model);
    f.field("active_model_label", &SwitchConfig::active_model_label);
    f.field("env_template", &SwitchConfig::env_template);
  }

  // The entries in catalogue order; an entry whose text does not read is left out after a red
  // "Bad provider YAML ({name}): {message}" line on `err`.
  static std::vector<SwitchConfig> load_all(std::ostream& err);
  static std::vector<SwitchConfig> load_all();
};

struct CatalogueText {
  std::string_view name;
  std::string_view yaml;
};

// The compiled-in YAML texts, in catalogue order.
const std::vector<CatalogueText>& catalogue_texts();

// Reads entries from texts as load_all does (the catalogue's own texts by default).
std::vector<SwitchConfig> load_texts(const std::vector<CatalogueText>& texts, std::ostream& err);

// The terminal styles of the provider subcommands.
namespace style {
inline constexpr std::string_view cyan = "\x1b[36m";
inline constexpr std::string_view green = "\x1b[32m";
inline constexpr std::string_view yellow = "\x1b[33m";
inline constexpr std::string_view red = "\x1b[31m";
inline constexpr std::string_view dim = "\x1b[2m";
inline constexpr std::string_view reset = "\x1b[0m";
}  // namespace style

}  // namespace vesk::app::switch_commands
