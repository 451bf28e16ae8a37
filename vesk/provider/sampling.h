// The user-level request settings that every client reads when it renders a body: sampling,
// reasoning effort, and the note log through which providers and the engine report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/reasoning/flags.h"
#include "vesk/sampling/flags.h"

namespace vesk::provider {

// The values live with their settings files (vesk/sampling, vesk/reasoning); the clients name
// them here.
using SamplingConfig = vesk::sampling::SamplingConfig;

namespace sampling {
using vesk::sampling::flags::set;
using vesk::sampling::flags::snapshot;
}  // namespace sampling

namespace reasoning {
// "low", "medium", "high", "xhigh" or "max"; empty when nothing was seeded.
using vesk::reasoning::flags::effort;
using vesk::reasoning::flags::set_effort;
}  // namespace reasoning

namespace route_log {
// While the full-screen interface is active, notes queue for its transcript; otherwise they
// go to standard error. Notes queued before the interface ended wait for the next drain.
void route_log(std::string_view line);
void set_tui_active(bool active);
bool is_tui_active();
// Every queued note, oldest first; the queue is left empty.
std::vector<std::string> drain_log_messages();
inline std::vector<std::string> drain() { return drain_log_messages(); }
}  // namespace route_log

}  // namespace vesk::provider
