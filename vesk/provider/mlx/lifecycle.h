// The local server's lifecycle as the agent drives it: before each request the server is made
// to answer and its model to be ready (started when autostart allows), and the last agent
// process to leave unloads the model and stops the server when the settings ask for it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "vesk/provider/mlx/registry.h"
#include "vesk/provider/mlx/settings.h"
#include "vesk/util/error.h"

namespace vesk::provider::mlx::lifecycle {

using config::MlxSettings;

struct ServerStatus {
  MlxSettings settings;
  registry::State registry;
  bool up = false;
  std::vector<std::string> loaded;
};

// How often the waits poll and how long each may take.
struct Waits {
  std::chrono::milliseconds poll{600};
  std::chrono::milliseconds server_start{60'000};
  std::chrono::milliseconds model_ready{180'000};
  // A wait longer than this says so on standard error.
  std::chrono::milliseconds notice_after{1'000};
};
Waits waits();
// Tests shorten the waits for their lifetime.
class ScopedWaits {
 public:
  explicit ScopedWaits(Waits w);
  ~ScopedWaits();
  ScopedWaits(const ScopedWaits&) = delete;
  ScopedWaits& operator=(const ScopedWaits&) = delete;

 private:
  Waits previous_;
};

// True when `condition` still did not hold once `limit` had passed; it is first asked at once.
bool wait_until(std::chrono::milliseconds limit, const std::function<bool()>& condition);

namespace ensure_running_ {
// The settings with a model and a backend kind, pinned into the environment when they had to be
// discovered or detected.
Result<MlxSettings> resolve_settings();
}  // namespace ensure_running_

Result<void> ensure_running();
ServerStatus status();
void on_exit();

}  // namespace vesk::provider::mlx::lifecycle
