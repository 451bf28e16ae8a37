// The entries of a TOML table in the order its file has them, for notes that name a key with
// its place: the table's own order is by name.
#pragma once

#include <toml++/toml.h>

#include <cstddef>
#include <string_view>
#include <vector>

namespace vesk::record {

struct TomlEntry {
  std::string_view key;
  const toml::node* value = nullptr;
  // Where the key is (where its value is, for a key with no place of its own).
  std::size_t line = 0;
  std::size_t column = 0;
};

std::vector<TomlEntry> in_file_order(const toml::table& table);

}  // namespace vesk::record
