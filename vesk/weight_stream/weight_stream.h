// The per-request weight-streaming instructions for the local inference server: a process-wide
// copy of the configuration for the request path, and the six settings toggles' states for one
// model turned into the "weight_stream" object of the chat request.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/config/types.h"

namespace vesk::provider::weight_stream {

struct ModelKey {
  std::string provider;
  std::string model;
};

// A settings toggle as the settings screen offers it: its id, allowed states and default.
struct ToggleDef {
  std::string_view id;
  std::vector<std::string_view> states;
  std::string_view default_state;
};

namespace settings {
// The weight-streaming toggles, in registration order.
const std::vector<ToggleDef>& weight_toggles();
// The configuration's global value when it names a state (letter case ignored), else the default.
std::string resolve_state(const config::AppConfig& config, const ToggleDef& toggle);
// The per-model value under "{provider}/{model}" when it names a state, else resolve_state.
std::string resolve_state_for_model(const config::AppConfig& config, const ToggleDef& toggle,
                                    const ModelKey& key);
// "16 GB" → "17179869184" (gigabytes times 2^30); none for other texts ("Auto" included).
std::optional<std::string> env_bytes_for(std::string_view state);
}  // namespace settings

namespace flags {
void seed(const config::AppConfig& config);
std::shared_ptr<const config::AppConfig> snapshot();
}  // namespace flags

namespace wire {
std::optional<nlohmann::json> wire_value_for(const config::AppConfig& config, const ModelKey& key);
std::optional<nlohmann::json> wire_value(const ModelKey& key);
std::optional<std::string> state_of(const config::AppConfig& config, const ModelKey& key,
                                    std::string_view id);
}  // namespace wire

}  // namespace vesk::provider::weight_stream
