#include "vesk/log/insights.h"

#include <string>

namespace vesk::log {
namespace insights::store {
InsightsConfig load_config() { return {}; }
}  // namespace insights::store
namespace bundle {
Result<std::filesystem::path> export_trace_bundle(std::string_view session_id) {
  return fail(Error::io_message("no event log for session " + std::string(session_id)));
}
}  // namespace bundle
}  // namespace vesk::log
