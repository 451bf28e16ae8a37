// The last step of start-up: the background model load, the HTTP server with its route groups,
// and the listen loop.
#pragma once

#include <cstddef>

#include "win-tarvo-server/runtime/inference_worker.h"
#include "win-tarvo-server/runtime/server_config.h"

namespace httplib {
class Server;
}  // namespace httplib

namespace quon {

// A streamed chat holds its HTTP thread for the whole stream, so the pool is sized well beyond
// the batch capacity: streams can then never take every thread from "/health" and the model
// list, which the agent polls.
inline constexpr size_t kHttpWorkerThreads = 128;
// Threads a stream can never take (see stream_slots.h).
inline constexpr size_t kReservedHttpThreads = 32;
// Chat bodies carry base64 images; anything larger is refused before it is read.
inline constexpr size_t kMaxRequestBodyBytes = 64u << 20;
inline constexpr int kReadTimeoutSeconds = 30;
inline constexpr int kWriteTimeoutSeconds = 60;
inline constexpr size_t kKeepAliveMaxRequests = 10000;

// Worker pool, body limit, time-outs and exclusive bind of the server's HTTP listener (which is
// an HttpServer, http_server.h; the route tests serve plain httplib servers configured alike).
void configure_http_server(httplib::Server& server);
// The model routes (model list, chat) sit above this module; their module installs its
// registration here, and register_route_groups calls it after the reload routes.
using RouteGroupRegistrar = void (*)(httplib::Server& server, InferenceWorker& worker);
void set_model_routes_registrar(RouteGroupRegistrar registrar);

// The route groups in their fixed order.
void register_route_groups(httplib::Server& server, InferenceWorker& worker,
                           const ServerConfig& config);

// Starts the detached loader thread, writes the binding line, registers the routes, binds and
// listens. Raises "failed to bind <host>:<port>" when the address cannot be bound (another
// server holds the port, too) or listening fails. Port 0 binds a port the system picks and
// writes "win-tarvo-server bound <host>:<port>" with it.
void run_server(const ServerConfig& config);

}  // namespace quon
