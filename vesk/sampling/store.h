// ~/.vesk/sampling.toml: the `[sampling]` table read into a SamplingConfig and written back whole.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "vesk/sampling/config.h"

namespace vesk::sampling::store {

// "home directory not found" without a home directory.
std::expected<std::filesystem::path, std::string> config_path();

// The file's record, or the defaults on any failure. Never reports.
SamplingConfig load_config();

// The record of a file's text; the reader's message when the text is not a valid file. A
// missing table reads as the defaults.
std::expected<SamplingConfig, std::string> parse(std::string_view text);

// The file's text for a record: the header, then one line per present key.
std::expected<std::string, std::string> render(const SamplingConfig& config);

// Writes the record as the whole file.
std::expected<void, std::string> save_config(const SamplingConfig& config);

// The record a key setter changes: the defaults without a file, a message when the file exists
// but does not read (so the setter changes nothing rather than lose the file's other keys).
std::expected<SamplingConfig, std::string> load_for_update();

}  // namespace vesk::sampling::store
