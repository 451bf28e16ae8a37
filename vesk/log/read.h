// Reading a session's event log back: its path, its lines as JSON values, the newest of them;
// and the ZIP bundle of one log for a bug report.
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/util/error.h"

namespace vesk::log {

namespace read {
// ~/.vesk/logs/<id>.jsonl; none without a home directory.
std::optional<std::filesystem::path> session_log_path(std::string_view session_id);
// Every line that is a JSON value, in file order; blank and malformed lines are skipped. With a
// kind, only objects whose "kind" is that text.
Result<std::vector<nlohmann::json>> read_events(const std::filesystem::path& path,
                                                const std::optional<std::string>& kind);
template <typename T>
std::vector<T> last_n(std::vector<T> items, std::size_t n) {
  if (items.size() > n) items.erase(items.begin(), items.end() - static_cast<std::ptrdiff_t>(n));
  return items;
}
}  // namespace read

namespace bundle {
// ~/.vesk/exports/trace-bundle-<seconds>.zip holding the session's log as "<id>.jsonl".
Result<std::filesystem::path> export_trace_bundle(std::string_view session_id);
}  // namespace bundle

}  // namespace vesk::log
