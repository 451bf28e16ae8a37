// Model detection and the verdict cache; see detect.h.
#include "vesk/catalog_services/detect.h"

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <sstream>

#include "vesk/model_catalog/catalog.h"
#include "vesk/model_catalog/loader.h"
#include "vesk/model_files/roots/roots.h"
#include "vesk/util/atomic.h"
#include "vesk/util/env_lock.h"
#include "vesk/util/http/client.h"
#include "vesk/util/platform.h"
#include "vesk/util/rt/runtime.h"
#include "vesk/util/utf8.h"

namespace vesk::model_catalog::detect {
namespace {
namespace stdfs = std::filesystem;

// The value a variable would have after loading a file whose assignments are `overlay`: a
// non-empty assignment replaces the environment's value, an empty one leaves it alone.
std::optional<std::string> after_load(const std::string& name, const env::VarMap& overlay) {
  if (auto it = overlay.find(name); it != overlay.end() && !it->second.empty()) return it->second;
  auto v = util::env::get(name);
  // Text that is not valid UTF-8 counts as unset. An empty environment value is returned as it is.
  if (!v || !util::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// A plain scalar that every YAML reader takes as this very text; anything else is quoted (YAML
// 1.1 readers take "yes", "off" or "1e3" for booleans and numbers).
bool needs_quotes(std::string_view id) {
  // Demanding a letter first keeps numbers, dates and YAML's special characters out of plain
  // scalars: "org/model-1" stays plain, "4bit" is quoted.
  if (id.empty() || !std::isalpha(static_cast<unsigned char>(id.front()))) return true;
  for (char c : id) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.' &&
        c != '/')
      return true;
  }
  std::string low(id);
  for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view word : {"y", "n", "yes", "no", "on", "off", "true", "false", "null"})
    if (low == word) return true;
  return false;
}

// "My.Host 2" becomes "my.host 2", then "myhost 2", and ends as "MYHOST_2_BASE_URL". Other
// characters, such as '-', pass unchanged.
std::string endpoint_var(std::string_view provider) {
  std::string name = lower(provider);
  std::erase(name, '.');
  for (char& c : name) {
    if (c == ' ') c = '_';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name + "_BASE_URL";
}
}  // namespace

namespace tester {
namespace auth {
// The general BASE_URL beats the provider's own variable. Emptiness is tested again because
// after_load can return an empty environment value, which must fall through to the next choice.
std::optional<std::string> base_url(std::string_view provider, const env::VarMap& overlay) {
  if (auto v = after_load("BASE_URL", overlay); v && !v->empty()) return v;
  if (auto v = after_load(endpoint_var(provider), overlay); v && !v->empty()) return v;
  return std::nullopt;
}

// The provider's variables are tried in the order the map lists them. A provider without an entry
// gets an empty key, which test_remote takes as a failure.
std::string api_key(std::string_view provider, const env::VarMap& overlay) {
  ensure_loaded();
  const KeyVarsMap& map = key_vars_map();
  auto it = map.find(provider);
  if (it == map.end()) return {};
  for (const std::string& var : it->second) {
    if (auto v = after_load(var, overlay)) return *v;
  }
  return {};
}
}  // namespace auth

namespace local {
// A provider is local when the map has no key variables for it, so a name the catalog does not
// know counts as local too.
bool is_local_provider(std::string_view provider) {
  ensure_loaded();
  const KeyVarsMap& map = key_vars_map();
  return !map.contains(provider);
}
bool test_local(std::string_view model_id) { return loader::is_served(model_id); }
}  // namespace local

namespace ping {
// Asks for a one-token completion. A 2xx status is enough, as the answer's body is not read; a
// failed request counts as false, and the total timeout ends the wait after 8 seconds. The path is
// appended directly, so base must not end in a slash.
bool ping_model(const std::string& base, const std::string& key, const std::string& model_id) {
  http::ClientOptions opts;
  opts.connect_timeout = std::chrono::seconds(8);
  opts.total_timeout = std::chrono::seconds(8);
  auto client = http::Client::create(opts);
  if (!client) return false;
  const nlohmann::json body = {
      {"model", model_id},
      {"messages", nlohmann::json::array({{{"role", "user"}, {"content", "."}}})},
      {"max_tokens", 1}};
  http::Request req;
  req.method = "POST";
  req.url = base + "/chat/completions";
  req.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
  req.body = body.dump();
  auto resp = client->fetch(req);
  return resp && resp->head.status >= 200 && resp->head.status <= 299;
}
}  // namespace ping

namespace remote {
// An unreadable provider environment, a missing base URL or an empty key gives false without
// sending a request.
bool test_remote(std::string_view provider, std::string_view model_id) {
  auto vars = env::read_provider_env(provider);
  if (!vars) return false;
  auto base = auth::base_url(provider, *vars);
  if (!base) return false;
  const std::string key = auth::api_key(provider, *vars);
  if (key.empty()) return false;
  return ping::ping_model(*base, key, std::string(model_id));
}
}  // namespace remote

namespace test_model_with_folder {
// A local model that is not being served yields no verdict rather than false, since it may just
// not be loaded. A remote one gets true or false.
std::optional<bool> test_model_with_folder(std::string_view provider, std::string_view model_id,
                                           const std::optional<std::string>&) {
  if (local::is_local_provider(provider)) {
    if (!local::test_local(model_id)) return std::nullopt;
    return true;
  }
  return remote::test_remote(provider, model_id);
}
}  // namespace test_model_with_folder
}  // namespace tester

// Returns one element for each entry that is not skipped, in input order, so positions can differ
// from those in `entries`. An empty element is a local model that was not served.
std::vector<std::optional<Verdict>> detect_all(const std::vector<ModelEntry>& entries) {
  struct Slot {
    // Points into the caller's vector, which stays in place for the whole call.
    const ModelEntry* entry;
    std::optional<bool> verdict;
    std::optional<rt::TaskHandle<bool>> remote;
  };
  std::vector<Slot> slots;
  for (const ModelEntry& e : entries) {
    if (e.provider == "Ollama" || e.provider == "Auto-Route" || e.model_id == "__detect__")
      continue;
    slots.push_back({&e, std::nullopt, std::nullopt});
  }
  // Remote tests first, so their requests are in flight while the local probes run in turn.
  for (Slot& s : slots) {
    if (tester::local::is_local_provider(s.entry->provider)) continue;
    // The task gets its own copies of the strings, so it does not depend on the entry.
    s.remote = rt::spawn_blocking([provider = s.entry->provider, id = s.entry->model_id] {
      return tester::remote::test_remote(provider, id);
    });
  }
  for (Slot& s : slots) {
    if (s.remote) continue;
    if (tester::local::test_local(s.entry->model_id)) s.verdict = true;
  }
  std::vector<std::optional<Verdict>> out;
  out.reserve(slots.size());
  for (Slot& s : slots) {
    if (s.remote) {
      // A task that did not finish properly counts as false, so a remote slot ends with a verdict
      // in either case.
      auto r = s.remote->join();
      s.verdict = r.has_value() && *r;
    }
    if (s.verdict)
      out.emplace_back(Verdict{s.entry->model_id, *s.verdict});
    else
      out.emplace_back(std::nullopt);
  }
  return out;
}

namespace disk::exists {
// An id that starts with "/" is itself the path, and `path` is then ignored. For other ids `path`
// names a folder, which must be an MLX model or directly contain a .gguf entry; subfolders are not
// searched. With the error code, an unreadable folder gives false instead of throwing.
bool exists_on_disk(std::string_view model_id, const std::optional<std::string>& path) {
  std::error_code ec;
  if (model_id.starts_with("/")) {
    const stdfs::path p{std::string(model_id)};
    if (p.extension() == ".gguf") return stdfs::is_regular_file(p, ec);
    return roots::is_mlx_model(p);
  }
  if (!path) return false;
  const stdfs::path dir{*path};
  if (roots::is_mlx_model(dir)) return true;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    if (it->path().extension() == ".gguf") return true;
  }
  return false;
}
}  // namespace disk::exists

namespace cache {
namespace io {
stdfs::path detect_file() {
  auto home = platform::home_dir();
  return (home ? *home : stdfs::path(".")) / ".vesk" / "detected.yaml";
}

// The file is taken whole or not at all: one value that is not a boolean, such as "m: 3", makes
// as<bool> throw and discards the other verdicts too. A missing file gives an empty map.
VerdictMap load_detected() {
  const stdfs::path p = detect_file();
  std::error_code ec;
  if (!stdfs::exists(p, ec)) return {};
  std::ifstream in(p, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  VerdictMap out;
  try {
    const auto docs = YAML::LoadAll(text.str());
    if (docs.size() != 1 || !docs[0].IsMap()) return {};
    for (const auto& kv : docs[0]) {
      if (!kv.second.IsScalar()) return {};
      out[kv.first.as<std::string>()] = kv.second.as<bool>();
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

void save_detected(const VerdictMap& map) {
  std::string text;
  try {
    YAML::Emitter emit;
    emit << YAML::BeginMap;
    for (const auto& [id, ok] : map) {
      emit << YAML::Key;
      if (needs_quotes(id)) emit << YAML::DoubleQuoted;
      emit << id << YAML::Value << ok;
    }
    emit << YAML::EndMap;
    if (emit.good()) text = std::string(emit.c_str()) + "\n";
  } catch (const std::exception&) {
    text.clear();
  }
  const stdfs::path file = detect_file();
  std::error_code ec;
  // The directory is not created here. Without it nothing reaches the disk, and the store keeps
  // the verdicts in memory only.
  if (!stdfs::is_directory(file.parent_path(), ec)) return;
  // Through a temporary file: a crash mid-write must not leave a truncated map behind.
  (void)util::atomic_write(file, text);
}
}  // namespace io

namespace store {
namespace {
// Guards cached(): shared for reading, exclusive for replacing. An empty optional means not loaded
// yet, unlike an empty map, which is a loaded result.
std::shared_mutex lock;
std::optional<VerdictMap>& cached() {
  static std::optional<VerdictMap> map;
  return map;
}
}  // namespace

// Returns a copy, so callers hold no reference into the cache once the lock is gone. The shared
// lock ends with its block because the same thread must not ask for the exclusive one while
// holding it.
VerdictMap get_or_load() {
  {
    std::shared_lock read(lock);
    if (cached()) return *cached();
  }
  VerdictMap loaded = io::load_detected();
  std::unique_lock write(lock);
  cached() = loaded;
  return loaded;
}

VerdictMap load_map() { return get_or_load(); }

// The file holds the whole map, so the other verdicts are fetched first and written back with the
// new one. get_or_load takes the lock itself and must therefore run before the exclusive lock
// below.
void set_detected(std::string_view model_id, bool verdict) {
  VerdictMap map = get_or_load();
  map.insert_or_assign(std::string(model_id), verdict);
  io::save_detected(map);
  std::unique_lock write(lock);
  cached() = std::move(map);
}

void save_map(const VerdictMap& map) {
  io::save_detected(map);
  std::unique_lock write(lock);
  cached() = map;
}

// No value means that no verdict is stored, while false is a stored negative verdict.
std::optional<bool> is_detected(std::string_view model_id) {
  const VerdictMap map = get_or_load();
  auto it = map.find(std::string(model_id));
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// Forgets only the copy in memory; the next get_or_load reads the file again.
void reset() {
  std::unique_lock write(lock);
  cached().reset();
}
}  // namespace store
}  // namespace cache

}  // namespace vesk::model_catalog::detect
