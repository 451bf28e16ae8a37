// The insights switches of ~/.vesk/insights.toml: whether a session keeps its event log, which
// trace categories reach it, the console buffer, the export at the end of a session, and three
// tracking switches that are only stored and shown.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vesk::log::insights {

namespace config {
struct InsightsConfig {
  bool debug = false;
  bool trace_provider = false;
  bool trace_tools = false;
  bool trace_backend = false;
  bool logging = true;
  bool console = false;
  bool console_autoexport = false;
  bool track_tokens = false;
  bool track_context = false;
  bool track_duration = false;

  bool operator==(const InsightsConfig&) const = default;

  template <class F>
  static void describe(F& f) {
    f.name("InsightsConfig");
    f.field("debug", &InsightsConfig::debug).or_default();
    f.field("trace_provider", &InsightsConfig::trace_provider).or_default();
    f.field("trace_tools", &InsightsConfig::trace_tools).or_default();
    f.field("trace_backend", &InsightsConfig::trace_backend).or_default();
    f.field("logging", &InsightsConfig::logging).or_default();
    f.field("console", &InsightsConfig::console).or_default();
    f.field("console_autoexport", &InsightsConfig::console_autoexport).or_default();
    f.field("track_tokens", &InsightsConfig::track_tokens).or_default();
    f.field("track_context", &InsightsConfig::track_context).or_default();
    f.field("track_duration", &InsightsConfig::track_duration).or_default();
  }
};
}  // namespace config

namespace store {
using config::InsightsConfig;
// ~/.vesk/insights.toml, or "home directory not found".
std::expected<std::filesystem::path, std::string> config_path();
// The file's switches; the defaults when it is missing, unreadable or holds any bad value.
InsightsConfig load_config();
// Writes all ten switches under `insights`.
std::expected<void, std::string> save_config(const InsightsConfig& config);
}  // namespace store

namespace keys {
// "1", "on", "yes", "true" and "0", "no", "off", "false", in any letter case.
std::expected<bool, std::string> parse_bool(std::string_view text);
// Sets "insights.<switch>", saves the file and, once saved, the process-wide switches.
std::expected<void, std::string> set_config_key(std::string_view key, std::string_view value);
// Copies debug, the three trace categories and console into the process-wide switches.
void seed_flags(const config::InsightsConfig& config);
}  // namespace keys

}  // namespace vesk::log::insights
