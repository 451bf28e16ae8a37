// The formats table: which display group a local model of an on-disk format is listed under,
// and which engine family (and so which provider factory) serves that group. One table answers
// both questions, so grouping and routing cannot disagree. Every lookup reads the user's copy
// afresh, so an edit takes effect without a restart.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::model_catalog::formats {

struct FormatSpec {
  std::string group;
  std::string family;
};

struct FamilySpec {
  std::string factory;
  std::optional<std::string> fallback;  // set: more than one engine serves the family
};

struct Table {
  std::map<std::string, FormatSpec> format;
  std::map<std::string, FamilySpec> family;
};

// The text a first lookup writes to the user's file, and the table used whenever that file is
// missing, unreadable or invalid.
std::string_view builtin_text();
// `~/.vesk/formats/formats.toml`; none without a home folder.
std::optional<std::filesystem::path> user_file();
// Creates the user's file with the built-in text when it is missing (never overwrites it) and
// reads it; the built-in table when it cannot be used.
Table table();

// The display group of a format id; the `default` row's group for unknown ids, else "Local".
std::string group_for(std::string_view format);
// The family of the first format row of that group, else "mlx".
std::string family_of_group(std::string_view group);
// The family's factory and fallback, else ("lmstudio", none).
std::pair<std::string, std::optional<std::string>> engines(std::string_view family);

}  // namespace vesk::model_catalog::formats
