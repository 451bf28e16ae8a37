// Reading and writing reasoning.toml.
#include "vesk/reasoning/store.h"

#include "vesk/sampling/settings_file.h"
#include "vesk/util/record/record.h"

namespace vesk::reasoning::store {
namespace {

constexpr std::string_view kFile = "reasoning.toml";

struct File {
  ReasoningConfig reasoning;
  static void describe(record::Fields<File>& f) {
    f.name("ReasoningFile");
    f.field("reasoning", &File::reasoning).or_default();
  }
};

}  // namespace

std::expected<std::filesystem::path, std::string> config_path() {
  return settings_file::path_of(kFile);
}

std::expected<ReasoningConfig, std::string> parse(std::string_view text) {
  auto file = record::read_toml<File>(text);
  if (!file) return std::unexpected(settings_file::reader_message(file.error()));
  return file->reasoning;
}

ReasoningConfig load_config() {
  auto path = config_path();
  if (!path) return {};
  auto text = settings_file::read_text(*path);
  if (!text || !*text) return {};
  return parse(**text).value_or(ReasoningConfig{});
}

std::expected<std::string, std::string> render(const ReasoningConfig& config) {
  auto text = record::write_toml(File{config});
  if (!text) return std::unexpected("encode reasoning.toml: " + text.error());
  return *text;
}

std::expected<void, std::string> save_config(const ReasoningConfig& config) {
  auto path = config_path();
  if (!path) return std::unexpected(path.error());
  auto text = render(config);
  if (!text) return std::unexpected(text.error());
  return settings_file::save_text(*path, *text);
}

std::expected<ReasoningConfig, std::string> load_for_update() {
  return settings_file::read_for_update<ReasoningConfig>(kFile, parse);
}

}  // namespace vesk::reasoning::store
