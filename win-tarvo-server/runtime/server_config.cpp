// Configuration files of the server: "key = value" lines, read into a per-file record and merged
// into the live settings only where those still hold their defaults.
#include "win-tarvo-server/runtime/server_config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <system_error>

#include "win-tarvo-server/backend/qmm_switch.h"
#include "win-tarvo-server/foundation/os.h"

namespace quon {

// Defined beside the extension setters; calling it keeps their registrations linked in.
int config_ext_keys_linked();

namespace {

// Reads "key = value" files and spreads each pair over three targets: fields of a ServerConfig,
// environment variables, and setters registered by other code. parse_server_config cleans and
// checks each line, then apply_config_pair offers it to the targets in that order until one
// accepts the key. Environment variables and setters take effect while a file is being read;
// fields go into a fresh record that merge_parsed then folds into the live settings.
// apply_config_stack drives this for up to two files and finally passes the Metal choice on.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool cfg_bool(const std::string& v) { return v == "true" || v == "1"; }

// Leading sign and digits; the rest is ignored. No digits or a value beyond 32 bits raises the
// converter's error, which ends the start-up.
int32_t cfg_int(const std::string& v) { return std::stoi(v, nullptr, 10); }

struct ExtKey {
  ConfigExtSetter setter = nullptr;
  bool flag = false;  // its value is a boolean
};

// The table is built on the first call, so a registration that runs during static initialisation
// still finds it ready.
std::map<std::string, ExtKey, std::less<>>& ext_table() {
  static std::map<std::string, ExtKey, std::less<>> table;
  return table;
}

// How a value becomes a variable: text is copied as it is, a flag becomes "1" or nothing, and a
// path has a leading "~/" expanded.
enum class EnvForm { text, flag, path };

struct EnvKey {
  const char* key;
  const char* var;
  EnvForm form;
};

// A fixed bridge: variable names are never derived from key names.
constexpr EnvKey kEnvKeys[] = {
    {"arch", "QETA_ARCH", EnvForm::text},
    {"kv_tier", "QETA_KV_TIER", EnvForm::flag},
    {"kv_evict", "QETA_KV_EVICT", EnvForm::text},
    {"no_warmup", "QETA_NO_WARMUP", EnvForm::flag},
    {"eval_every", "QETA_EVAL_EVERY", EnvForm::text},
    {"kv_tier_dir", "QETA_KV_TIER_DIR", EnvForm::path},
    {"max_context", "QETA_MAX_CONTEXT", EnvForm::text},
    {"ram_autotune", "QETA_RAM_AUTOTUNE", EnvForm::flag},
    {"ram_budget_gb", "QETA_RAM_BUDGET_GB", EnvForm::text},
    {"admission_ctx", "QETA_ADMISSION_CTX", EnvForm::text},
    {"weight_stream", "QETA_WEIGHT_STREAM", EnvForm::text},
    {"kv_tier_host_mb", "QETA_KV_TIER_HOST_MB", EnvForm::text},
    {"kv_tier_disk_mb", "QETA_KV_TIER_DISK_MB", EnvForm::text},
    {"weight_stream_prefetch", "QETA_WEIGHT_STREAM_PREFETCH", EnvForm::flag},
    {"split_dir", "QETA_SPLIT_DIR", EnvForm::path},
    {"mtp_k", "QETA_MTP_K", EnvForm::text},
};

bool exists(const std::string& path) {
  std::error_code ec;
  // The error_code form reports a failed lookup as false instead of throwing.
  return std::filesystem::exists(path, ec);
}

bool is_flag_key(const std::string& key) {
  if (key == "use_metal") return true;
  for (const EnvKey& k : kEnvKeys) {
    if (key == k.key) return k.form == EnvForm::flag;
  }
  auto it = ext_table().find(key);
  return it != ext_table().end() && it->second.flag;
}

// The spellings the reader gives a meaning: "true" and "1" turn a setting on, "false", "0" and
// an empty value leave it off. Any other word ("yes", "on", "True") would silently mean off, so
// it ends the start-up instead, with the place to mend it.
void check_flag(const std::string& path, int line, const std::string& key,
                const std::string& value) {
  if (value.empty() || value == "true" || value == "1" || value == "false" || value == "0") return;
  throw std::runtime_error("Error: " + path + ":" + std::to_string(line) + ": " + key + " = \"" +
                           value + "\" is not a boolean; write true or false (or 1 or 0)");
}

// A field equal to its default counts as unset. A live port of 9000 stays whatever the file says,
// while 8765 gives way to a file's 9001. Files merged earlier therefore win over later ones, and
// use_metal can be turned on here but not off.
void merge_parsed(ServerConfig& live, const ServerConfig& file) {
  if (live.host == "127.0.0.1" && !file.host.empty()) live.host = file.host;
  if (live.port == 8765 && file.port != 8765) live.port = file.port;
  if (live.model.empty() && !file.model.empty()) live.model = file.model;
  if (file.use_metal) live.use_metal = true;
}

}  // namespace

std::string cfg_trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && is_blank(s[b])) ++b;
  while (e > b && is_blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string cfg_parse_value(const std::string& raw) {
  std::string v = cfg_trim(raw);
  if (v.empty()) return v;
  // Text after the closing quote is dropped and a "#" inside the quotes is kept: "a#b" followed by
  // a comment yields a#b. Without a closing quote, all that follows the opening one is the value.
  if (v[0] == '"') {
    size_t close = v.find('"', 1);
    return close == std::string::npos ? v.substr(1) : v.substr(1, close - 1);
  }
  size_t hash = v.find('#');
  if (hash != std::string::npos) return cfg_trim(v.substr(0, hash));
  return v;
}

std::string cfg_expand_home(const std::string& value) {
  // Only a leading "~/" is expanded; "~" alone or "~name/x" comes back unchanged, as does any
  // value when HOME is not set.
  if (value.size() < 2 || value[0] != '~' || value[1] != '/') return value;
  const char* home = std::getenv("HOME");
  if (home == nullptr) return value;
  return std::string(home) + value.substr(1);
}

// The result tells whether the key is known here, not whether the value is good; a bad number
// leaves through the exception of cfg_int.
bool apply_config_core(ServerConfig& cfg, const std::string& key, const std::string& value) {
  if (key == "host") {
    cfg.host = value;
  } else if (key == "port") {
    cfg.port = cfg_int(value);
  } else if (key == "model") {
    cfg.model = cfg_expand_home(value);
  } else if (key == "use_metal") {
    cfg.use_metal = cfg_bool(value);
  } else if (key == "threads") {
    cfg.threads = cfg_int(value);
  } else if (key == "upstream_host") {
    cfg.upstream_host = value;
  } else if (key == "upstream_port") {
    cfg.upstream_port = cfg_int(value);
  } else {
    return false;
  }
  return true;
}

bool apply_config_env(const std::string& key, const std::string& value) {
  for (const EnvKey& k : kEnvKeys) {
    if (key != k.key) continue;
    std::string out;
    switch (k.form) {
      case EnvForm::text:
        out = value;
        break;
      case EnvForm::flag:
        // A flag that is off leaves out empty, so nothing is exported; a variable that is already
        // set is not cleared.
        if (cfg_bool(value)) out = "1";
        break;
      case EnvForm::path:
        if (!value.empty()) out = cfg_expand_home(value);
        break;
    }
    // Overwriting is asked for with "arch" alone; for the other keys a value already in the
    // environment is meant to stay.
    if (!out.empty()) os::set_env(k.var, out, /*overwrite=*/key == "arch");
    return true;
  }
  return false;
}

bool apply_config_ext(const std::string& key, const std::string& value) {
  auto& table = ext_table();
  auto it = table.find(key);
  if (it == table.end()) return false;
  it->second.setter(value);
  return true;
}

void register_config_ext(const char* key, ConfigExtSetter setter) {
  // Unusable registrations are dropped here, which lets apply_config_ext call the setter without a
  // null check. Registering a key again replaces its earlier entry.
  if (key == nullptr || *key == '\0' || setter == nullptr) return;
  ext_table()[key] = ExtKey{setter, false};
}

void register_config_ext_flag(const char* key, ConfigExtSetter setter) {
  if (key == nullptr || *key == '\0' || setter == nullptr) return;
  // The true marks the key for is_flag_key, so its values are checked for a boolean spelling
  // before the setter sees them.
  ext_table()[key] = ExtKey{setter, true};
}

bool apply_config_pair(ServerConfig& cfg, const std::string& key, const std::string& value) {
  return apply_config_core(cfg, key, value) || apply_config_env(key, value) ||
         apply_config_ext(key, value);
}

ServerConfig parse_server_config(const std::string& path) {
  static const int ext_linked = config_ext_keys_linked();
  (void)ext_linked;
  ServerConfig cfg;
  // Binary mode can leave a "\r" at the end of a line; cfg_trim removes it. A file that cannot be
  // opened skips the loop and yields the defaults.
  std::ifstream in(path, std::ios::binary);
  std::string line;
  int number = 0;
  while (in && std::getline(in, line)) {
    ++number;
    line = cfg_trim(line);
    // Section headings are skipped like comments, so a key means the same under any heading.
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // The split is at the first "=", so a value may contain more of them.
    std::string value = cfg_parse_value(line.substr(eq + 1));
    std::string key = cfg_trim(line.substr(0, eq));
    // Must run before the pair is applied, since cfg_bool would quietly read an unknown word as
    // false.
    if (is_flag_key(key)) check_flag(path, number, key, value);
    // The result is not used: a key that no target knows is passed over.
    apply_config_pair(cfg, key, value);
  }
  return cfg;
}

void apply_config_stack(ServerConfig& cfg, const std::string& config_path) {
  if (const char* home = std::getenv("HOME")) {
    std::string user_file =
        (std::filesystem::path(home) / ".config/mlx-tarvo/config.toml").string();
    // The file under HOME is merged first, so the one at config_path fills only what is still at
    // its default.
    if (exists(user_file)) merge_parsed(cfg, parse_server_config(user_file));
  }
  if (!config_path.empty() && exists(config_path)) {
    merge_parsed(cfg, parse_server_config(config_path));
  }
  // Comes after both merges so that the final value is passed on, also when no file was found.
  qmm_set_use_metal(cfg.use_metal);
}

}  // namespace quon
