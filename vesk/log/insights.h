// The insights settings the end of a session reads, and the trace bundle export. No insights
// settings file is read in this build: the defaults apply, and a session keeps no event log to
// bundle.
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
