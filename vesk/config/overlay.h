// Applying one configuration file onto the configuration being built: present keys replace,
// lists are replaced whole, `toggles` and `memory.backends` merge entry by entry.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "vesk/config/partial.h"
#include "vesk/config/types.h"
#include "vesk/util/error.h"

namespace vesk::config {

// Reads `path` and overlays it. On failure `config` is untouched: an I/O error when the file
// cannot be read as UTF-8 text, else "failed to parse config '{path}': {reader text}".
Result<void> merge_from_file(AppConfig& config, const std::filesystem::path& path);

// Moves every present value of `partial` into `config`; cannot fail.
void apply_partial(AppConfig& config, PartialAppConfig&& partial);

// A name new to `backends` is added disabled; a given `enabled` then sets it.
void apply_backends(std::map<std::string, BackendToggle>& backends,
                    std::map<std::string, PartialBackendToggle>&& file_backends);

}  // namespace vesk::config
