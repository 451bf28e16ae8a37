// The insights settings the end of a session reads, and the trace bundle export (written in
// read.cpp). No insights settings file is read in this build: the defaults apply.
#pragma once

#include <filesystem>
#include <string_view>

#include "vesk/util/error.h"

namespace vesk::log {
namespace insights::store {
struct InsightsConfig {
  bool console_autoexport = false;
};
InsightsConfig load_config();
}  // namespace insights::store
namespace bundle {
// The written bundle's path, or why there is none.
Result<std::filesystem::path> export_trace_bundle(std::string_view session_id);
}  // namespace bundle
}  // namespace vesk::log
