// Reading, caching and writing of the staging state `raziduvo.toml`, and the staging switch.
//
// Every change is a read-modify-write of the file record: `save::load_file_fresh::
// load_file_fresh`, change the record, `save::save_file::save_file`. The cached load serves
// reading only; a process sees its own saves at its next load, but not another process's change
// until it saves itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/raziduvo/types.h"
#include "vesk/util/error.h"

namespace vesk::raziduvo {

namespace config {
namespace load {
using types::RaziduvoConfig;
// A deep copy of the process-wide cached configuration, built on a miss.
Result<RaziduvoConfig> load();
}  // namespace load
namespace invalidate {
void invalidate();
}  // namespace invalidate
namespace build_config {
// The uncached build: root, file, lanes and the effective switch; lane directories are
// created (failures ignored) while the switch is on.
Result<types::RaziduvoConfig> build_config();
}  // namespace build_config
namespace load_file {
// A missing file gives the default record.
Result<types::RaziduvoFile> load_file(const std::filesystem::path& path);
}  // namespace load_file
namespace parse_file {
Result<types::RaziduvoFile> parse_file(std::string_view text);
}  // namespace parse_file
namespace enabled_from {
// No text: the stored switch. One character: off for "0". Five characters: off for "false" in
// any letter case. Any other text: on.
bool enabled_from(bool stored, const std::optional<std::string>& text);
}  // namespace enabled_from
namespace effective_enabled {
// The stored switch after VESK_RAZIDUVO_ENABLED.
bool effective_enabled(bool stored);
}  // namespace effective_enabled
namespace enabled {
// The effective switch from the file on disk now; an unreadable or malformed file stores off.
bool enabled();
}  // namespace enabled
}  // namespace config

namespace save {
namespace load_file_fresh {
Result<types::RaziduvoFile> load_file_fresh();
}  // namespace load_file_fresh
namespace encode {
// The file's text: top-level keys, then the tables in a fixed order.
Result<std::string> encode(const types::RaziduvoFile& file);
}  // namespace encode
namespace save_file {
// Writes the record atomically to the configuration path and empties the cache on success.
Result<void> save_file(const types::RaziduvoFile& file);
}  // namespace save_file
}  // namespace save

}  // namespace vesk::raziduvo
