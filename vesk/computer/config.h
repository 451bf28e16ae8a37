// Computer-use settings from ~/.vesk/computer.toml, as far as the rest of the agent reads them.
#pragma once

#include <expected>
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
  static void describe(record::Fields<ComputerConfig>& f);
};

// The [computer] table (a header table, an inline table or the positional array form). A
// missing or unreadable file, invalid TOML or any value of the wrong type gives the defaults.
ComputerConfig load_config();

namespace keys {
// Sets one "computer.<field>" from its text and saves the file; the message says what was
// refused. A file that exists but does not read is left alone rather than replaced by defaults.
std::expected<void, std::string> set_config_key(std::string_view key, std::string_view value);
}  // namespace keys

// The one-line shell command that installs cua-driver; the script's address is fixed when the
// program is built.
std::string cua_install_hint();

}  // namespace vesk::computer::config
