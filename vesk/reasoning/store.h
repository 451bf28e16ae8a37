// ~/.vesk/reasoning.toml: the `[reasoning]` table read into a ReasoningConfig and written whole.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "vesk/reasoning/config.h"

namespace vesk::reasoning::store {

std::expected<std::filesystem::path, std::string> config_path();
// The defaults on any failure; never reports.
ReasoningConfig load_config();
std::expected<ReasoningConfig, std::string> parse(std::string_view text);
std::expected<std::string, std::string> render(const ReasoningConfig& config);
std::expected<void, std::string> save_config(const ReasoningConfig& config);
// The defaults without a file; a message when the file exists but does not read.
std::expected<ReasoningConfig, std::string> load_for_update();

}  // namespace vesk::reasoning::store
