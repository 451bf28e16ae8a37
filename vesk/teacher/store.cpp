// Reading and writing teacher.toml.
#include "vesk/teacher/store.h"

#include "vesk/sampling/settings_file.h"
#include "vesk/util/record/record.h"

namespace vesk::teacher::store {
namespace {

// Converts between teacher.toml and TeacherConfig through one record type. Plain loading swallows
// errors, while loading for an update reports them, so that a later save does not wipe out a file
// that failed to parse.
constexpr std::string_view kFile = "teacher.toml";

// Adds the outer level of the document: the member `teacher` is the `[teacher]` table.
struct File {
  TeacherConfig teacher;
  static void describe(record::Fields<File>& f) {
    f.name("TeacherFile");
    f.field("teacher", &File::teacher).or_default();
  }
};

}  // namespace

std::expected<std::filesystem::path, std::string> config_path() {
  return settings_file::path_of(kFile);
}

std::expected<TeacherConfig, std::string> parse(std::string_view text) {
  auto file = record::read_toml<File>(text);
  if (!file) return std::unexpected(settings_file::reader_message(file.error()));
  return file->teacher;
}

TeacherConfig load_config() {
  auto path = config_path();
  if (!path) return {};
  auto text = settings_file::read_text(*path);
  // The outer test is for a failed read, the inner one for a read that gave no text; `**text`
  // needs both to pass.
  if (!text || !*text) return {};
  return parse(**text).value_or(TeacherConfig{});
}

std::expected<std::string, std::string> render(const TeacherConfig& config) {
  auto text = record::write_toml(File{config});
  if (!text) return std::unexpected("encode teacher.toml: " + text.error());
  return *text;
}

std::expected<void, std::string> save_config(const TeacherConfig& config) {
  auto path = config_path();
  if (!path) return std::unexpected(path.error());
  // Rendered in full before the file is touched, so an encoding error leaves the old content.
  auto text = render(config);
  if (!text) return std::unexpected(text.error());
  return settings_file::save_text(*path, *text);
}

std::expected<TeacherConfig, std::string> load_for_update() {
  return settings_file::read_for_update<TeacherConfig>(kFile, parse);
}

}  // namespace vesk::teacher::store
