/*
 * Keeps a set of boolean switches in a TOML file under the home directory and copies some of them
 * into process-wide flags. Changing one switch loads the file, alters one field, writes the whole
 * set back and then updates the flags, in that order, so a failed save leaves the running process
 * as it was. Loading reports no errors but falls back to defaults, so a change made on top of an
 * undecodable file replaces it with the defaults plus that change.
 */
#include "vesk/log/insights.h"

#include <fmt/format.h>

#include <utility>

#include "vesk/log/trace_emit.h"
#include "vesk/sampling/settings_file.h"
#include "vesk/util/record/record.h"

namespace vesk::log::insights {
namespace {

// Wraps the switches so that they sit under an `[insights]` table. `or_default` lets a file
// without that table load as defaults.
struct File {
  config::InsightsConfig insights;
  static void describe(record::Fields<File>& f) {
    f.name("InsightsFile");
    f.field("insights", &File::insights).or_default();
  }
};

}  // namespace

namespace store {

std::expected<std::filesystem::path, std::string> config_path() {
  return settings_file::path_of("insights.toml");
}

InsightsConfig load_config() {
  auto path = config_path();
  if (!path) return {};
  auto text = settings_file::read_text(*path);
  // Two layers are tested: the read may have failed, or it may have succeeded with no text to
  // give. Both mean defaults.
  if (!text || !*text) return {};
  auto file = record::read_toml<File>(**text);
  // Decoding is all or nothing. A file with `debug = true` and `logging = 1` gives `debug` false,
  // because the wrong type in one key discards the good one as well.
  return file ? file->insights : InsightsConfig{};
}

std::expected<void, std::string> save_config(const InsightsConfig& config) {
  auto path = config_path();
  if (!path) return std::unexpected(path.error());
  // Encoding comes before the file is touched, so an encoding failure leaves the old file in
  // place.
  auto text = record::write_toml(File{config});
  if (!text) return std::unexpected("encode insights.toml: " + text.error());
  return settings_file::save_text(*path, *text);
}

}  // namespace store

namespace keys {

std::expected<bool, std::string> parse_bool(std::string_view text) {
  std::string lower(text);
  // Lowers ASCII letters only, whatever the locale. Spaces are not trimmed, so " On" is refused,
  // and the error shows the lowered text.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "1" || lower == "on" || lower == "yes" || lower == "true") return true;
  if (lower == "0" || lower == "no" || lower == "off" || lower == "false") return false;
  return std::unexpected(fmt::format("expected true/false, got {}", lower));
}

std::expected<void, std::string> set_config_key(std::string_view key, std::string_view value) {
  config::InsightsConfig c = store::load_config();
  // The value is checked before the key, so a bad value for an unknown key is reported as a bad
  // value.
  auto on = parse_bool(value);
  if (!on) return std::unexpected(on.error());
  // Pairs each key with the field it sets. A new switch needs a row here besides its field and its
  // entry in `describe`, or it can be stored but not set by key. Keys are matched with exact case.
  const std::pair<std::string_view, bool config::InsightsConfig::*> switches[] = {
      {"insights.debug", &config::InsightsConfig::debug},
      {"insights.trace_provider", &config::InsightsConfig::trace_provider},
      {"insights.trace_tools", &config::InsightsConfig::trace_tools},
      {"insights.trace_backend", &config::InsightsConfig::trace_backend},
      {"insights.logging", &config::InsightsConfig::logging},
      {"insights.console", &config::InsightsConfig::console},
      {"insights.console_autoexport", &config::InsightsConfig::console_autoexport},
      {"insights.track_tokens", &config::InsightsConfig::track_tokens},
      {"insights.track_context", &config::InsightsConfig::track_context},
      {"insights.track_duration", &config::InsightsConfig::track_duration},
  };
  bool found = false;
  for (const auto& [name, field] : switches) {
    if (name != key) continue;
    c.*field = *on;
    found = true;
  }
  if (!found) return std::unexpected(fmt::format("unknown insights setting: {}", key));
  if (auto saved = store::save_config(c); !saved) return saved;
  seed_flags(c);
  return {};
}

// Copies five of the ten switches; `logging`, `console_autoexport` and the three tracking switches
// have no flag here. It saves nothing, so it can also apply settings that were just loaded.
void seed_flags(const config::InsightsConfig& c) {
  debug_flag::set_master(c.debug);
  debug_flag::set(TraceCategory::Provider, c.trace_provider);
  debug_flag::set(TraceCategory::Tools, c.trace_tools);
  debug_flag::set(TraceCategory::Backend, c.trace_backend);
  console::set_console(c.console);
}

}  // namespace keys
}  // namespace vesk::log::insights
