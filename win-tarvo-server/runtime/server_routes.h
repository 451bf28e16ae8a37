// The server's own route groups: status ("/health", "/api/status", "/metrics", "/capability",
// "/v0/survey"), the instance list, the optional reload and unload routes, and the optional
// transcription route.
#pragma once

#include <string>

#include "win-tarvo-server/runtime/inference_worker.h"

namespace httplib {
class Server;
class Response;
}  // namespace httplib

namespace quon {

// Bodies of the status routes; none of them waits for the model.
std::string health_json(const InferenceWorker& worker);
std::string metrics_json(const InferenceWorker& worker);
std::string capability_json(InferenceWorker& worker);
std::string survey_json(const InferenceWorker& worker);
std::string instances_json(const InferenceWorker& worker);
// Physical memory as the OS layer reports it; 0 when unknown.
uint64_t total_memory_bytes();
// The served id of the model directory the worker last published.
std::string live_id(const InferenceWorker& worker);

void register_status_routes(httplib::Server& server, InferenceWorker& worker);
void register_instances_route(httplib::Server& server, InferenceWorker& worker);

// QETA_RELOAD set, non-empty and not "0".
bool reload_routes_enabled();
// True for addresses that only this machine can reach ("localhost", 127.0.0.0/8, "::1").
bool is_loopback_host(const std::string& host);
// Routes that load or write a path the client names (reload, the file-writing probes) exist only
// on a loopback bind, unless QETA_ALLOW_REMOTE_RELOAD is "1"; a refusal is logged once.
bool client_path_routes_allowed(const std::string& bind_host, const char* group);
// Both routes, when QETA_RELOAD is on (read once, here) and client_path_routes_allowed.
void register_reload_routes(httplib::Server& server, InferenceWorker& worker,
                            const std::string& bind_host);

// POST "/v1/audio/transcriptions" when QETA_STT is set (to any value, the empty one included;
// read once, here). The upload's first "file" part is written to a temporary file, transcribed
// with the speech model of its own (never the language model, so it answers while that loads
// or after it failed) and answered {"text": ...}; the file is removed on every path. While a
// model serves, the encoder's pieces run as jobs of the model thread, between its steps. A
// missing part answers 400; an upload that is not audio, or too short, 400 and one longer than
// QETA_STT_MAX_SECONDS 413, each with the error object; a speech model file that is missing is
// told at start-up and answers 500, as does any other failed transcription, with its message.
void register_audio_route(httplib::Server& server, InferenceWorker& worker);

bool parse_model_field(const std::string& body, std::string& model, std::string& error);
void apply_reload_error(httplib::Response& res, int status, const std::string& message);
void apply_reload_result(httplib::Response& res, const ReloadResult& result);
std::string reload_result_json(const ReloadResult& result);

}  // namespace quon
