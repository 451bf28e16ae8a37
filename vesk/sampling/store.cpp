// Reading and writing sampling.toml.
#include "vesk/sampling/store.h"

#include "vesk/sampling/settings_file.h"
#include "vesk/util/record/record.h"

namespace vesk::sampling::store {
namespace {

// Converts between a SamplingConfig and the text of sampling.toml, leaving paths and disk access
// to settings_file. Loading runs config_path, read_text and parse; saving renders first and then
// hands the text to save_text. load_config turns a failure into defaults, whereas load_for_update
// reports an unreadable file, so code that saves afterwards needs the latter.
constexpr std::string_view kFile = "sampling.toml";

struct File {
  SamplingConfig sampling;
  static void describe(record::Fields<File>& f) {
    f.name("SamplingFile");
    f.field("sampling", &File::sampling).or_default();
  }
};

}  // namespace

std::expected<std::filesystem::path, std::string> config_path() {
  return settings_file::path_of(kFile);
}

std::expected<SamplingConfig, std::string> parse(std::string_view text) {
  auto file = record::read_toml<File>(text);
  if (!file) return std::unexpected(settings_file::reader_message(file.error()));
  return file->sampling;
}

SamplingConfig load_config() {
  auto path = config_path();
  if (!path) return {};
  auto text = settings_file::read_text(*path);
  // The first test catches a read error, the second a missing file; an empty file passes both and
  // goes to parse.
  if (!text || !*text) return {};
  return parse(**text).value_or(SamplingConfig{});
}

std::expected<std::string, std::string> render(const SamplingConfig& config) {
  auto text = record::write_toml(File{config});
  if (!text) return std::unexpected("encode sampling.toml: " + text.error());
  return *text;
}

std::expected<void, std::string> save_config(const SamplingConfig& config) {
  auto path = config_path();
  if (!path) return std::unexpected(path.error());
  // Rendering comes before the disk is touched, so an encoding failure leaves the existing file as
  // it was.
  auto text = render(config);
  if (!text) return std::unexpected(text.error());
  return settings_file::save_text(*path, *text);
}

std::expected<SamplingConfig, std::string> load_for_update() {
  return settings_file::read_for_update<SamplingConfig>(kFile, parse);
}

}  // namespace vesk::sampling::store
