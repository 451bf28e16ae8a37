// run_server: the routes answer from the first moment, while the model loads on its own thread.
#include "win-tarvo-server/runtime/server_run.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include "win-tarvo-server/api/json_writer.h"
#include "win-tarvo-server/runtime/engine_batch.h"
#include "win-tarvo-server/runtime/http_server.h"
#include "win-tarvo-server/runtime/probe_routes.h"
#include "win-tarvo-server/runtime/server_routes.h"

namespace quon {
namespace {
RouteGroupRegistrar model_routes_registrar = nullptr;
}  // namespace

void set_model_routes_registrar(RouteGroupRegistrar registrar) {
  model_routes_registrar = registrar;
}

namespace {
void bind_exclusively(socket_t sock) {
  // The library's default also sets SO_REUSEPORT, with which a second server on the same port
  // binds too and the kernel splits the connections between the two.
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}
}  // namespace

void configure_http_server(httplib::Server& server) {
  server.set_socket_options(bind_exclusively);
  server.new_task_queue = [] { return new httplib::ThreadPool(kHttpWorkerThreads); };
  server.set_payload_max_length(kMaxRequestBodyBytes);
  server.set_read_timeout(kReadTimeoutSeconds, 0);
  server.set_write_timeout(kWriteTimeoutSeconds, 0);
  // Small replies written as header and body would otherwise wait out the peer's delayed ACK.
  server.set_tcp_nodelay(true);
  // The library's listen backlog is tiny; pollers that keep their connection never queue on it.
  server.set_keep_alive_max_count(kKeepAliveMaxRequests);
  // The library's own answer to an exception that leaves a route puts its text in a header.
  server.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        std::fprintf(stderr, "[http] %s %s failed: %s\n", req.method.c_str(), req.path.c_str(),
                     what.c_str());
        res.status = 500;
        res.set_content(
            "{\"error\":{\"message\":\"" + json_escape(what) + "\",\"type\":\"server_error\"}}",
            "application/json");
      });
}

void register_route_groups(httplib::Server& server, InferenceWorker& worker,
                           const ServerConfig& config) {
  register_status_routes(server, worker);
  register_instances_route(server, worker);
  register_reload_routes(server, worker, config.host);
  if (model_routes_registrar != nullptr) model_routes_registrar(server, worker);
  register_audio_route(server, worker);
  register_probe_routes(server, worker, config.host);
}

void run_server(const ServerConfig& config) {
  install_engine_batch();
  InferenceWorker& worker = InferenceWorker::instance();
  std::thread([&worker, model = config.model] { worker.start(model); }).detach();
  std::printf("win-tarvo-server binding %s:%d (model loading in background)\n", config.host.c_str(),
              config.port);
  std::fflush(stdout);
  HttpServer server;
  server.gate_requests(config.host);
  register_route_groups(server, worker, config);
  const std::string where = config.host + ":" + std::to_string(config.port);
  const int bound = server.bind(config.host, config.port);
  if (bound < 0) throw std::runtime_error("failed to bind " + where);
  if (config.port == 0) {
    std::printf("win-tarvo-server bound %s:%d\n", config.host.c_str(), bound);
    std::fflush(stdout);
  }
  if (!server.listen_after_bind()) throw std::runtime_error("failed to bind " + where);
}

}  // namespace quon
