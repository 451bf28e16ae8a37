#include "vesk/log/insights.h"

#include <string>

namespace vesk::log {
namespace insights::store {
InsightsConfig load_config() { return {}; }
}  // namespace insights::store
}  // namespace vesk::log
