// Sorting a table's entries by the place of their keys.
#include "vesk/util/record/toml_order.h"

#include <algorithm>
#include <tuple>

namespace vesk::record {

// Lists a table's entries by line, then column; the returned keys and value pointers borrow from
// the table, which must outlive them.
std::vector<TomlEntry> in_file_order(const toml::table& table) {
  std::vector<TomlEntry> out;
  for (const auto& [key, value] : table) {
    const toml::source_position at =
        key.source().begin.line != 0 ? key.source().begin : value.source().begin;
    out.push_back({key.str(), &value, at.line, at.column});
  }
  std::stable_sort(out.begin(), out.end(), [](const TomlEntry& a, const TomlEntry& b) {
    return std::tie(a.line, a.column) < std::tie(b.line, b.column);
  });
  return out;
}

}  // namespace vesk::record
