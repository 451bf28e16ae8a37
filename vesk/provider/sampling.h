// The user-level request settings that every client reads when it renders a body: sampling,
// reasoning effort, and the note log through which providers and the engine report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::provider {

struct SamplingConfig {
  float temperature = 0.7f;
  std::optional<float> top_p;
  std::optional<std::uint32_t> top_k;
  std::optional<float> presence_penalty;
  std::optional<float> repetition_penalty;
};

namespace sampling {
// A copy taken under the read lock.
SamplingConfig snapshot();
void set(SamplingConfig config);
}  // namespace sampling

namespace reasoning {
// "low", "medium", "high", "xhigh" or "max"; empty when nothing was seeded.
std::string effort();
void set_effort(std::string effort);
}  // namespace reasoning

namespace route_log {
// While the full-screen interface is active, notes queue for its transcript; otherwise they
// go to standard error.
void route_log(std::string_view line);
void set_tui_active(bool active);
std::vector<std::string> drain();
}  // namespace route_log

}  // namespace vesk::provider
