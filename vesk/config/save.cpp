// Saving, rendering and the cache lifetime.
#include "vesk/config/save.h"

#include <toml++/toml.h>

#include <cerrno>

#include "vesk/config/paths.h"
#include "vesk/util/atomic.h"

namespace vesk::config {
namespace {

constexpr std::uint64_t kDefaultCacheTtl = 300;

// The file a chain of symbolic links ends at (the path itself when it is no link). Dotfile
// managers keep config.toml as a link into their own tree; replacing the link with a file would
// silently cut it loose.
Result<fs::path> link_target(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(path, ec)) return path;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return fail(Error::io(ec));
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return fail(Error::io(ELOOP));
}

}  // namespace

Result<std::string> render_toml(const AppConfig& config) {
  auto text = record::write_toml(config);
  if (!text) return fail(Error::config("failed to render config TOML: " + text.error()));
  return std::move(*text);
}

Result<void> write_config(const fs::path& path, const AppConfig& config) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(Error::io(ec));
  }
  auto text = render_toml(config);
  if (!text) return fail(std::move(text.error()));
  auto target = link_target(path);
  if (!target) return fail(std::move(target.error()));
  if (auto written = util::atomic_write(*target, *text); !written) {
    return fail(Error::io(written.error()));
  }
  return {};
}

Result<fs::path> save_defaults(const LoadedConfig& loaded,
                               const std::optional<std::string>& provider,
                               const std::optional<std::string>& model, SaveScope scope) {
  AppConfig copy = loaded.config.clone();
  if (provider) copy.provider.default_ = *provider;
  if (model) copy.provider.model = *model;

  std::optional<fs::path> target;
  if (scope == SaveScope::Project ||
      (scope == SaveScope::ProjectIfPresent && existing_local_config_path(loaded.workdir))) {
    target = local_config_path(loaded.workdir);
  } else {
    target = global_config_path();
    if (!target) return fail(Error::config("cannot determine home directory for global config"));
  }
  if (auto written = write_config(*target, copy); !written) return fail(std::move(written.error()));
  return *target;
}

Result<fs::path> persist_default_model(const LoadedConfig& loaded,
                                       const std::optional<std::string>& provider,
                                       const std::optional<std::string>& model) {
  return save_defaults(loaded, provider, model, SaveScope::ProjectIfPresent);
}

std::uint64_t cache_ttl_secs() {
  const auto home = home_dir();
  if (!home) return kDefaultCacheTtl;
  auto text = read_utf8_file(*home / ".vesk/cache.toml");
  if (!text) return kDefaultCacheTtl;
  toml::table doc;
  try {
    doc = toml::parse(*text);
  } catch (const toml::parse_error&) {
    return kDefaultCacheTtl;
  }
  const auto* value = doc["defaults"]["cache_ttl_secs"].as_integer();
  if (value == nullptr) return kDefaultCacheTtl;
  const std::int64_t secs = value->get();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

}  // namespace vesk::config
