// The catalogue services; see services.h.
#include "vesk/model_catalog/services/services.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "vesk/model_catalog/providers.h"
#include "vesk/model_catalog/roots/roots.h"
#include "vesk/provider/mlx/discover.h"
#include "vesk/provider/resolver/env_file.h"
#include "vesk/util/atomic.h"
#include "vesk/util/platform.h"

namespace vesk::model_catalog {
namespace {
namespace fs = std::filesystem;

fs::path dot_dir() {
  auto home = platform::home_dir();
  return (home ? *home : fs::path(".")) / ".vesk";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string> lookup(std::string_view var, const keyed::EnvMap& env) {
  if (var.empty()) return std::nullopt;
  if (auto it = env.find(std::string(var)); it != env.end() && !it->second.empty())
    return it->second;
  if (const char* v = std::getenv(std::string(var).c_str()); v && *v) return std::string(v);
  return std::nullopt;
}
}  // namespace

namespace query::filter {
std::vector<ModelEntry> filter(std::string_view query) {
  std::vector<ModelEntry> all = catalog();
  if (query.empty()) return all;
  const std::string q = lower(query);
  std::vector<ModelEntry> out;
  for (ModelEntry& e : all) {
    if (lower(e.display_name).find(q) != std::string::npos ||
        lower(e.provider).find(q) != std::string::npos ||
        lower(e.model_id).find(q) != std::string::npos)
      out.push_back(std::move(e));
  }
  return out;
}
}  // namespace query::filter

namespace reload {
namespace {
std::mutex builder_mutex;
Builder& builder() {
  static Builder b;
  return b;
}
constexpr std::string_view kScanProvider = "mlx-tarvo";

void scan_dir(const fs::path& dir, int depth, std::vector<ModelEntry>& out) {
  std::error_code ec;
  if (fs::is_regular_file(dir / "config.json", ec)) {
    ModelEntry e;
    e.provider = std::string(kScanProvider);
    e.model_id = dir.string();
    e.display_name = dir.filename().string();
    e.local_path = dir.string();
    e.local = true;
    e.available = true;
    out.push_back(std::move(e));
    return;
  }
  if (depth >= 2) return;
  std::vector<fs::path> subdirs;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) subdirs.push_back(it->path());
  }
  std::sort(subdirs.begin(), subdirs.end());
  for (const fs::path& p : subdirs) scan_dir(p, depth + 1, out);
}
}  // namespace

void set_builder(Builder b) {
  std::lock_guard lock(builder_mutex);
  builder() = std::move(b);
}

std::vector<ModelEntry> scan_roots() {
  std::vector<ModelEntry> out;
  for (const fs::path& root : roots::scan_root_paths()) scan_dir(root, 0, out);
  return out;
}

std::uint64_t reload() {
  roots::reload();
  std::vector<ModelEntry> list;
  {
    std::lock_guard lock(builder_mutex);
    if (builder()) list = builder()();
  }
  if (list.empty()) {
    for (ModelEntry& e : catalog()) {
      if (!(e.provider == kScanProvider && e.local_path)) list.push_back(std::move(e));
    }
  }
  for (ModelEntry& e : scan_roots()) list.push_back(std::move(e));
  // One provider's entries stay together: "Auto-Route" first, then by provider and name.
  std::stable_sort(list.begin(), list.end(), [](const ModelEntry& a, const ModelEntry& b) {
    const bool ar = a.provider == "Auto-Route", br = b.provider == "Auto-Route";
    if (ar != br) return ar;
    if (a.model_id == "__detect__" || b.model_id == "__detect__") return false;
    if (a.provider != b.provider) return a.provider < b.provider;
    return a.display_name < b.display_name;
  });
  const std::uint64_t n = list.size();
  install(std::move(list));
  return n;
}
}  // namespace reload

namespace keyed {
std::string env_path(std::string_view provider) {
  return (dot_dir() / "providers" / (std::string(provider) + ".env")).string();
}

Result<void> load_provider_env(std::string_view provider) {
  const fs::path p = env_path(provider);
  std::error_code ec;
  if (!fs::exists(p, ec)) return {};
  return provider::env_file::source_env_file(p);
}

Result<EnvMap> read_provider_env(std::string_view provider) {
  const fs::path p = env_path(provider);
  std::error_code ec;
  if (!fs::exists(p, ec)) return EnvMap{};
  return provider::env_file::parse_env_file(p);
}

bool provider_has_key(std::string_view provider, const EnvMap& env) {
  return !api_key(provider, env).empty();
}

std::string api_key(std::string_view provider, const EnvMap& env) {
  const CatalogProvider* p = provider_info(provider);
  if (!p) return {};
  for (std::string_view var : p->key_vars) {
    if (auto v = lookup(var, env)) return *v;
  }
  return {};
}

Result<std::string> base_url(std::string_view provider, const EnvMap& env) {
  const CatalogProvider* p = provider_info(provider);
  if (!p || p->default_base_url.empty())
    return fail(Error::config("no API base URL for provider " + std::string(provider)));
  if (auto v = lookup(p->base_url_var, env)) return *v;
  return std::string(p->default_base_url);
}
}  // namespace keyed

namespace local {
namespace {
std::mutex probe_mutex;
ServedProbe& probe() {
  static ServedProbe p;
  return p;
}
}  // namespace

bool exists_on_disk(std::string_view model_id, const std::optional<std::string>& local_path) {
  std::error_code ec;
  if (model_id.starts_with("/")) {
    const fs::path p{std::string(model_id)};
    if (p.extension() == ".gguf") return fs::is_regular_file(p, ec);
    return fs::is_directory(p, ec);
  }
  return local_path && fs::exists(fs::path(*local_path), ec);
}

void set_served_probe(ServedProbe p) {
  std::lock_guard lock(probe_mutex);
  probe() = std::move(p);
}

bool is_served(std::string_view model_id) {
  {
    std::lock_guard lock(probe_mutex);
    if (probe()) return probe()(model_id);
  }
  namespace served = provider::mlx::config::discover::served;
  for (const std::string& id : served::mlx_tarvo_served_ids())
    if (id == model_id) return true;
  for (const std::string& id : served::openai_compat_served_ids(1234))
    if (id == model_id) return true;
  return false;
}

namespace route_factory {
std::string factory(std::string_view provider) {
  if (provider == "LM Studio") return "lmstudio";
  if (provider == "Ollama") return "ollama";
  return "mlx";
}
}  // namespace route_factory

bool route_chose_mlx_tarvo(std::string_view provider) {
  return route_factory::factory(provider) == "mlx";
}
}  // namespace local

namespace detect {
namespace {
std::mutex store_mutex;
std::optional<std::map<std::string, bool>>& store() {
  static std::optional<std::map<std::string, bool>> s;
  return s;
}
fs::path store_path() { return dot_dir() / "detected.yaml"; }
std::map<std::string, bool>& loaded() {
  if (!store()) {
    store().emplace();
    try {
      YAML::Node n = YAML::LoadFile(store_path().string());
      if (n.IsMap())
        for (const auto& kv : n) (*store())[kv.first.as<std::string>()] = kv.second.as<bool>();
    } catch (const std::exception&) {
    }
  }
  return *store();
}
}  // namespace

void set_detected(std::string_view model_id, bool ok) {
  std::lock_guard lock(store_mutex);
  auto& m = loaded();
  m[std::string(model_id)] = ok;
  YAML::Emitter out;
  out << YAML::BeginMap;
  for (const auto& [k, v] : m) out << YAML::Key << k << YAML::Value << v;
  out << YAML::EndMap;
  (void)util::atomic_write(store_path(), std::string(out.c_str()) + "\n");
}

Detected is_detected(std::string_view model_id) {
  std::lock_guard lock(store_mutex);
  auto& m = loaded();
  auto it = m.find(std::string(model_id));
  if (it == m.end()) return Detected::NotTested;
  return it->second ? Detected::Works : Detected::Failed;
}
}  // namespace detect

}  // namespace vesk::model_catalog
