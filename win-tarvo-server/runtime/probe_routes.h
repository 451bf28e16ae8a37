// The diagnostic probe routes: layer ablation, layer distance, hidden states and linear inputs.
// Off unless QETA_PROBES is set to a non-empty value ("0" included). Every route shares one
// frame: a lease on the loaded model first, then the body, then the probe on the model thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/runtime/probe_forward.h"
#include "win-tarvo-server/runtime/server_state.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace quon {

class InferenceWorker;
class Tokenizer;

// A probe: the parsed body (an object) and the loaded state in, the reply text out.
using ProbeFn = std::function<std::string(const json::Value& body, const ServerState& state)>;

bool probes_enabled();

// When probes_enabled: POST "/v1/layer_ablation", "/v1/internals/layer_distance",
// "/v1/internals/hidden_states" and, since it writes a file the client names and only where
// client_path_routes_allowed(bind_host) holds, "/v1/internals/linear_inputs". Registered last.
void register_probe_routes(httplib::Server& server, InferenceWorker& worker,
                           const std::string& bind_host);

// 503 without a lease; 400 for a body that is not JSON or not an object and for
// ProbeBadRequest; 501 for ProbeUnsupported; 500 (logged "[probe] ...") for anything else.
void probe_serve(const httplib::Request& req, httplib::Response& res, const ServerState& state,
                 const ProbeFn& fn);
// The same frame around an explicit worker (tests drive it without the process-wide one).
void probe_serve(InferenceWorker& worker, const httplib::Request& req, httplib::Response& res,
                 const ServerState& state, const ProbeFn& fn);

// Runs `job` on the model thread and waits; what it throws is thrown again here, type and
// message unchanged.
void probe_on_worker(const std::function<void()>& job);
void probe_on_worker(InferenceWorker& worker, const std::function<void()>& job);

// The token sequences of "prompts", each cut to "max_tokens" (2..2048, default 256); sequences
// shorter than `min_tokens` are dropped.
std::vector<std::vector<int32_t>> probe_prompts(const json::Value& body, const Tokenizer& tok,
                                                int32_t min_tokens);
// One bit per layer, set for each listed index.
std::vector<bool> probe_layer_mask(const json::Value& value, int32_t layers);
// A JSON number member read as an int truncated toward zero. A value that is not a number, or
// whose truncation lies outside [lo, hi] (the int range included), throws ProbeBadRequest with
// `message`.
int32_t probe_int(const json::Value& value, int32_t lo, int32_t hi, const char* message);
// "%.9g", or null for a value that is not finite.
std::string probe_number(double x);
// Mean next-token negative log-likelihood in nats over [S, vocab] logits, in float32.
double probe_mean_nll(const mx::array& logits, const std::vector<int32_t>& ids);

std::string probe_ablation_json(const json::Value& body, const ServerState& state);
std::string probe_distance_json(const json::Value& body, const ServerState& state);
std::string probe_hidden_json(const json::Value& body, const ServerState& state);
std::string probe_linear_inputs_json(const json::Value& body, const ServerState& state);

}  // namespace quon
