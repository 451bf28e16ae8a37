// The server's start-up settings and the configuration stack that fills them: the command line
// first, then the user's file and the --config file, with the other keys exported as QETA_
// variables or handed to registered extension setters.
#pragma once

#include <cstdint>
#include <string>

namespace quon {

struct ServerConfig {
  std::string host = "127.0.0.1";
  int32_t port = 8765;
  std::string model;
  int32_t threads = 4;
  std::string upstream_host = "127.0.0.1";
  int32_t upstream_port = 8766;
  bool use_metal = false;
};

// Merges the user file (~/.config/mlx-tarvo/config.toml) and then `config_path` (may be empty)
// into `cfg`, then hands `use_metal` to the quantised-kernel router.
void apply_config_stack(ServerConfig& cfg, const std::string& config_path);

// One file's settings on top of the defaults; exported and extension keys take effect while it
// is read. A file that cannot be opened gives the defaults. A boolean key whose value is not
// true, false, 1, 0 or empty raises a run-time error naming the file, the line and the key.
ServerConfig parse_server_config(const std::string& path);

// Offers the pair to the core, environment and extension tables in that order; true when one
// of them owns the key.
bool apply_config_pair(ServerConfig& cfg, const std::string& key, const std::string& value);
bool apply_config_core(ServerConfig& cfg, const std::string& key, const std::string& value);
bool apply_config_env(const std::string& key, const std::string& value);
bool apply_config_ext(const std::string& key, const std::string& value);

using ConfigExtSetter = void (*)(const std::string& value);
// Adds or replaces the setter of an extension key; a null or empty key or a null setter is
// ignored. Meant for static registration objects.
void register_config_ext(const char* key, ConfigExtSetter setter);
// The same for a key whose value is a boolean: the file reader refuses any other value.
void register_config_ext_flag(const char* key, ConfigExtSetter setter);

std::string cfg_trim(const std::string& s);
std::string cfg_parse_value(const std::string& raw);
// "~/x" becomes $HOME + "/x"; anything else (or an unset HOME) stays as it is.
std::string cfg_expand_home(const std::string& value);

}  // namespace quon
