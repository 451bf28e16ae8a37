// A plain-text listing of the catalogue for a terminal of a given width: the marker (local,
// keyed, no key), name, provider, context window and capabilities of every entry.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vesk/model_files/types/entry.h"

namespace vesk::model_catalog::caps {

// One line per entry from 56 columns on, two below; every line ends in a line feed.
std::string caps_table(std::size_t width);

namespace format {
namespace truncate {
// The text when it fits in `max` columns, else its head and "…".
std::string truncate(std::string_view text, std::size_t max);
}  // namespace truncate
namespace cell {
// Truncated to `width`, then padded with spaces to exactly `width`.
std::string cell(std::string_view text, std::size_t width);
}  // namespace cell
namespace header {
std::string header(std::size_t width);
}  // namespace header
namespace caps {
// "I T R", with "·" for a capability the entry lacks.
std::string caps(const ModelEntry& entry);
}  // namespace caps
}  // namespace format

}  // namespace vesk::model_catalog::caps
