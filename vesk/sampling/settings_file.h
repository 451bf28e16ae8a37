// The shared reading and writing of the request-settings files (`sampling.toml`,
// `reasoning.toml`, `teacher.toml` under ~/.vesk): one TOML table each, read afresh at every use
// and replaced whole on every save.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/util/record/detail.h"

namespace vesk::settings_file {

// ~/.vesk/<file_name>; "home directory not found" without a home directory.
std::expected<std::filesystem::path, std::string> path_of(std::string_view file_name);

// The file's text; none when it does not exist. An unreadable file or one that is not UTF-8
// gives the reason.
std::expected<std::optional<std::string>, std::string> read_text(const std::filesystem::path& path);

// Creates the directory ("create {}: {}") and replaces the file atomically ("write {}: {}"), so
// a crash never leaves half a file behind.
std::expected<void, std::string> save_text(const std::filesystem::path& path,
                                           std::string_view text);

// A reader's refusal on one line: where it is, when the reader says, and why.
std::string reader_message(const record::ReadError& error);

// What a key setter reads before it changes one key: the file's record, the defaults when
// there is no file (or no home directory, where the save then fails), and a refusal naming the
// file when it exists but cannot be read. Saving over such a file would replace every other
// setting in it by its default.
template <class Record, class Parse>
std::expected<Record, std::string> read_for_update(std::string_view file_name, Parse parse) {
  auto path = path_of(file_name);
  if (!path) return Record{};
  auto text = read_text(*path);
  if (!text) return std::unexpected("read " + path->string() + ": " + text.error());
  if (!*text) return Record{};
  auto parsed = parse(**text);
  if (!parsed) {
    return std::unexpected("read " + path->string() + ": " + parsed.error() +
                           " (fix or remove the file; nothing was changed)");
  }
  return *parsed;
}

}  // namespace vesk::settings_file
