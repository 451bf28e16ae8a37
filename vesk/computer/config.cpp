// Reading the [computer] table of computer.toml.
#include "vesk/computer/config.h"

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

std::string cua_install_hint() {
  return std::string("/bin/bash -c \"$(curl -fsSL ") + VESK_CUA_INSTALL_SCRIPT_URL + ")\"";
}

}  // namespace vesk::computer::config
