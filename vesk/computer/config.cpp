// Reading the [computer] table of computer.toml.
#include "vesk/computer/config.h"

#include <fmt/format.h>

#include <array>

#include "vesk/sampling/settings_file.h"
#include "vesk/util/platform.h"
#include "vesk/util/record/record.h"
#include "vesk/util/utf8.h"

#ifndef VESK_CUA_INSTALL_SCRIPT_URL
#define VESK_CUA_INSTALL_SCRIPT_URL "https://cua-driver.invalid/install.sh"
#endif

namespace vesk::computer::config {

namespace rec = vesk::record;

void ComputerConfig::describe(rec::Fields<ComputerConfig>& f) {
  f.name("ComputerConfig");
  f.field("enabled", &ComputerConfig::enabled).or_default();
  f.field("dry_run", &ComputerConfig::dry_run).or_default();
  f.field("backend", &ComputerConfig::backend).or_default();
  f.field("capture_mode", &ComputerConfig::capture_mode).or_default();
  f.field("approval", &ComputerConfig::approval).or_default();
  f.field("verify", &ComputerConfig::verify).or_default();
  f.field("allowed_bundle_ids", &ComputerConfig::allowed_bundle_ids).or_default();
  f.field("denied_bundle_ids", &ComputerConfig::denied_bundle_ids).or_default();
  f.field("cua_command", &ComputerConfig::cua_command).or_default();
  f.field("cua_telemetry", &ComputerConfig::cua_telemetry).or_default();
}

namespace {
// The reader's view of the document: only `computer` matters.
struct File {
  ComputerConfig computer;
  static void describe(rec::Fields<File>& f) {
    f.name("File");
    f.field("computer", &File::computer).or_default();
  }
};
}  // namespace

ComputerConfig load_config() {
  auto home = platform::home_dir();
  if (!home) return {};
  auto text = util::read_utf8_file(*home / ".vesk" / "computer.toml");
  if (!text) return {};
  auto file = rec::read_toml<File>(*text);
  if (!file) return {};
  return std::move(file->computer);
}

namespace keys {
namespace {
std::expected<bool, std::string> parse_bool(std::string_view text) {
  if (text == "1" || text == "true" || text == "on") return true;
  if (text == "0" || text == "false" || text == "off") return false;
  return std::unexpected(fmt::format("expected true/false, got {}", text));
}

template <std::size_t N>
std::expected<std::string, std::string> one_of(std::string_view text,
                                               const std::array<std::string_view, N>& allowed) {
  for (auto a : allowed)
    if (text == a) return std::string(text);
  return std::unexpected(fmt::format("expected one of {}, got {}", fmt::join(allowed, ", "), text));
}

std::expected<File, std::string> parse_file(std::string_view text) {
  auto file = rec::read_toml<File>(text);
  if (!file) return std::unexpected(settings_file::reader_message(file.error()));
  return std::move(*file);
}
}  // namespace

std::expected<void, std::string> set_config_key(std::string_view key, std::string_view value) {
  auto loaded = settings_file::read_for_update<File>("computer.toml", parse_file);
  if (!loaded) return std::unexpected(loaded.error());
  ComputerConfig& c = loaded->computer;
  const std::pair<std::string_view, bool ComputerConfig::*> flags[] = {
      {"computer.enabled", &ComputerConfig::enabled},
      {"computer.dry_run", &ComputerConfig::dry_run},
      {"computer.verify", &ComputerConfig::verify},
      {"computer.cua_telemetry", &ComputerConfig::cua_telemetry}};
  bool known = false;
  for (const auto& [name, field] : flags) {
    if (key != name) continue;
    auto on = parse_bool(value);
    if (!on) return std::unexpected(on.error());
    c.*field = *on;
    known = true;
  }
  if (key == "computer.backend") {
    auto v = one_of(value, std::array<std::string_view, 2>{"osascript", "cua-driver"});
    if (!v) return std::unexpected(v.error());
    c.backend = *v;
    known = true;
  } else if (key == "computer.capture_mode") {
    auto v = one_of(value, std::array<std::string_view, 3>{"som", "vision", "ax"});
    if (!v) return std::unexpected(v.error());
    c.capture_mode = *v;
    known = true;
  } else if (key == "computer.approval") {
    auto v = one_of(value, std::array<std::string_view, 3>{"ask", "session", "always"});
    if (!v) return std::unexpected(v.error());
    c.approval = *v;
    known = true;
  } else if (key == "computer.cua_command") {
    c.cua_command = std::string(value);
    known = true;
  }
  if (!known) return std::unexpected(fmt::format("unknown computer setting: {}", key));
  auto path = settings_file::path_of("computer.toml");
  if (!path) return std::unexpected(path.error());
  auto text = rec::write_toml(*loaded);
  if (!text) return std::unexpected("encode computer.toml: " + text.error());
  return settings_file::save_text(*path, *text);
}
}  // namespace keys

std::string cua_install_hint() {
  return std::string("/bin/bash -c \"$(curl -fsSL ") + VESK_CUA_INSTALL_SCRIPT_URL + ")\"";
}

}  // namespace vesk::computer::config
