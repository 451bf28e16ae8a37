// Probes of a local model server, asked afresh each time: a bare TCP connect to its port and
// JSON reads of its /health and /v1/models routes. They never fail; trouble reads as "not up".
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/provider/mlx/settings.h"

namespace vesk::provider::mlx::backend {

using config::MlxSettings;

// A TCP connect to the first address of host:port, within 700 ms.
bool is_server_up(const MlxSettings& settings);
// `curl -sS -m 4 http://{host}:{port}/{endpoint}` read as one JSON value.
std::optional<nlohmann::json> endpoint_json(const MlxSettings& settings, std::string_view endpoint);
// /health answers {"status": "ready"}.
bool health_ready(const MlxSettings& settings);
bool health_json_ready(const nlohmann::json& value);
// Who answered /health. `answered`: an HTTP answer arrived (any status). `ours`: it is the
// inference server's health object (status 200, a JSON object whose "status" is one of the
// server's states); `ready` when that state is "ready". An answer that is not ours means another
// program holds the port. Nothing answered: refused, timed out, or `curl` missing.
struct HealthAnswer {
  bool answered = false;
  bool ours = false;
  bool ready = false;
  bool failed = false;  // the server says its model failed to load
  int http_status = 0;
};
// `curl -sS -m 4 -w "\n%{http_code}" http://{host}:{port}/health`.
HealthAnswer health_answer(const MlxSettings& settings);
// The reading of one answer: its status and body.
HealthAnswer read_health_answer(int http_status, std::string_view body);
// The server's own text of its last load failure (its model listing's "last_error"), or none.
std::optional<std::string> load_error(const MlxSettings& settings);
// The string ids under "data" of /v1/models, in order.
std::vector<std::string> loaded_models(const MlxSettings& settings);
// Some served id equals the settings' model or begins with it.
bool model_loaded(const MlxSettings& settings);

}  // namespace vesk::provider::mlx::backend
