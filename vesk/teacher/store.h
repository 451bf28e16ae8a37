// ~/.vesk/teacher.toml: the `[teacher]` table read into a TeacherConfig and written whole.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "vesk/teacher/config.h"

namespace vesk::teacher::store {

std::expected<std::filesystem::path, std::string> config_path();
// The defaults on any failure; never reports.
TeacherConfig load_config();
std::expected<TeacherConfig, std::string> parse(std::string_view text);
std::expected<std::string, std::string> render(const TeacherConfig& config);
std::expected<void, std::string> save_config(const TeacherConfig& config);
// The defaults without a file; a message when the file exists but does not read.
std::expected<TeacherConfig, std::string> load_for_update();

}  // namespace vesk::teacher::store
