#include "vesk/raziduvo/config.h"

#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "vesk/raziduvo/paths.h"
#include "vesk/util/env_lock.h"
#include "vesk/util/utf8.h"

namespace vesk::raziduvo::config {
namespace fs = std::filesystem;

namespace {

struct Cache {
  std::shared_mutex lock;
  std::optional<types::RaziduvoConfig> slot;
};

Cache& cache() {
  static Cache c;
  return c;
}

}  // namespace

namespace parse_file {
Result<types::RaziduvoFile> parse_file(std::string_view text) {
  auto parsed = record::read_toml<types::RaziduvoFile>(text);
  if (!parsed) return fail(Error::config("raziduvo.toml: " + parsed.error().message));
  return std::move(*parsed);
}
}  // namespace parse_file

namespace load_file {
Result<types::RaziduvoFile> load_file(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec && !fs::exists(st)) {
    if (ec == std::errc::no_such_file_or_directory) return types::RaziduvoFile{};
    return fail(Error::io(ec));
  }
  if (fs::is_directory(st)) return fail(Error::io(EISDIR));
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error::io(errno != 0 ? errno : EACCES));
  std::ostringstream text;
  text << in.rdbuf();
  const std::string body = text.str();
  if (!util::is_valid_utf8(body)) return fail(Error::io_message("stream did not contain valid UTF-8"));
  return parse_file::parse_file(body);
}
}  // namespace load_file

namespace enabled_from {
bool enabled_from(bool stored, const std::optional<std::string>& text) {
  if (!text) return stored;
  if (text->size() == 1) return *text != "0";
  if (text->size() == 5) {
    std::string lower = *text;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower != "false";
  }
  return true;
}
}  // namespace enabled_from

namespace effective_enabled {
bool effective_enabled(bool stored) {
  auto v = util::env::get("VESK_RAZIDUVO_ENABLED");
  if (v && !util::is_valid_utf8(*v)) v.reset();
  return enabled_from::enabled_from(stored, v);
}
}  // namespace effective_enabled

namespace enabled {
bool enabled() {
  auto file = load_file::load_file(paths::config_path());
  return effective_enabled::effective_enabled(file && file->enabled);
}
}  // namespace enabled

namespace build_config {
Result<types::RaziduvoConfig> build_config() {
  types::RaziduvoConfig cfg;
  cfg.root = paths::raziduvo_root();
  auto file = load_file::load_file(cfg.root / "raziduvo.toml");
  if (!file) return fail(file.error());
  cfg.file = std::move(*file);
  cfg.lanes = paths::lanes::resolved_lanes::resolved_lanes(cfg.root, cfg.file.lanes);
  cfg.enabled = effective_enabled::effective_enabled(cfg.file.enabled);
  if (cfg.enabled) (void)paths::lanes::ensure_lane_dirs::ensure_lane_dirs(cfg.lanes);
  return cfg;
}
}  // namespace build_config

namespace load {
Result<RaziduvoConfig> load() {
  Cache& c = cache();
  {
    std::shared_lock read(c.lock);
    if (c.slot) return *c.slot;
  }
  auto built = build_config::build_config();
  if (!built) return built;
  std::unique_lock write(c.lock);
  c.slot = *built;
  return built;
}
}  // namespace load

namespace invalidate {
void invalidate() {
  Cache& c = cache();
  std::unique_lock write(c.lock);
  c.slot.reset();
}
}  // namespace invalidate

}  // namespace vesk::raziduvo::config
