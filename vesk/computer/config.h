// Computer-use settings from ~/.vesk/computer.toml, as far as the rest of the agent reads them.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::record {
template <class T>
class Fields;
}

namespace vesk::computer::config {

struct ComputerConfig {
  bool enabled = false;
  bool dry_run = false;
  std::string backend = "osascript";
  std::string capture_mode = "som";
  std::string approval = "session";
  bool verify = true;
  std::vector<std::string> allowed_bundle_ids;
  std::vector<std::string> denied_bundle_ids;
  std::string cua_command = "cua-driver";
  bool cua_telemetry = false;
  // A run with no one to ask (a one-shot prompt) drives the desktop only when this is set.
  bool noninteractive = false;
  static void describe(record::Fields<ComputerConfig>& f);
};

// The [computer] table (a header table, an inline table or the positional array form). A
// missing or unreadable file, invalid TOML or any value of the wrong type gives the defaults.
ComputerConfig load_config();

// ~/.vesk/computer.toml, or "home directory not found".
std::expected<std::filesystem::path, std::string> config_path();

// `enabled` of a fresh load.
bool is_globally_enabled();

namespace keys {
// Sets one "computer.<field>" from its text and saves the file; the message says what was
// refused. A file that exists but does not read is left alone rather than replaced by defaults.
std::expected<void, std::string> set_config_key(std::string_view key, std::string_view value);

// Writes the whole record under [computer], every key in declared order.
std::expected<void, std::string> save(const ComputerConfig& config);

// 1/true/yes/on and 0/false/no/off in any ASCII letter case.
std::expected<bool, std::string> parse_bool(std::string_view value);

// The ASCII-lower-cased value when it is one of `accepted`.
std::expected<std::string, std::string> one_of(std::string_view value,
                                               const std::vector<std::string_view>& accepted);
}  // namespace keys

// The one-line shell command that installs cua-driver; the script's address is fixed when the
// program is built.
std::string cua_install_hint();

}  // namespace vesk::computer::config
