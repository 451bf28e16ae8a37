// run_server: the routes answer from the first moment, while the model loads on its own thread.
#include "win-tarvo-server/runtime/server_run.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "win-tarvo-server/api/json_writer.h"
#include "win-tarvo-server/foundation/shutdown.h"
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

namespace {

int g_signal_pipe[2] = {-1, -1};
volatile sig_atomic_t g_signalled = 0;
std::atomic<HttpServer*> g_listener{nullptr};

// Set once listening has ended after a stop: by then every request in flight has been answered,
// since the listener's end waits for its workers.
struct ListenerEnd {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
};
ListenerEnd& listener_end() {
  static ListenerEnd* end = new ListenerEnd;  // never destroyed: the watcher may still wait
  return *end;
}

void note_listener_end() {
  ListenerEnd& end = listener_end();
  {
    std::lock_guard<std::mutex> lock(end.mu);
    end.ended = true;
  }
  end.cv.notify_all();
}

bool wait_for_listener_end(std::chrono::milliseconds limit) {
  ListenerEnd& end = listener_end();
  std::unique_lock<std::mutex> lock(end.mu);
  return end.cv.wait_for(lock, limit, [&end] { return end.ended; });
}

// Only async-signal-safe calls: the watcher thread does the work. A second signal while the
// streams are being ended ends the process at once, as without this handler.
void on_terminating_signal(int sig) {
  if (g_signalled != 0) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  g_signalled = sig;
  const char byte = static_cast<char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
}

// SIGTERM and SIGINT stop the listener, let every open stream end with an error event and a
// properly ended body and every whole reply being generated end with a 503 (within a few
// seconds), and then end the process by the same signal with its default action: the exit
// status, and the absence of any other cleanup, are what they would be without the handler.
void end_streams_on_signal() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
  std::thread([] {
    char byte = 0;
    while (::read(g_signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    const int sig = static_cast<unsigned char>(byte);
    std::fprintf(stderr, "[mlx-tarvo] %s: no new connections; ending %d open stream(s)\n",
                 sig == SIGINT ? "SIGINT" : "SIGTERM", open_streams());
    request_shutdown();
    HttpServer* server = g_listener.load();
    if (server != nullptr) server->stop();
    constexpr auto kLimit = std::chrono::seconds(3);
    if (!(server != nullptr ? wait_for_listener_end(kLimit) : wait_for_open_streams(kLimit))) {
      std::fprintf(stderr, "[mlx-tarvo] replies still open (%d of them streams); exiting\n",
                   open_streams());
    }
    std::fflush(stderr);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = on_terminating_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  // Installed before the model load starts: the load puts its own SIGINT handler (cancel the
  // load) in front of this one while it runs and puts this one back after.
  ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace

void run_server(const ServerConfig& config) {
  end_streams_on_signal();
  install_engine_batch();
  InferenceWorker& worker = InferenceWorker::instance();
  std::thread([&worker, model = config.model] { worker.start(model); }).detach();
  std::printf("win-tarvo-server binding %s:%d (model loading in background)\n", config.host.c_str(),
              config.port);
  std::fflush(stdout);
  HttpServer server;
  g_listener.store(&server);
  server.gate_requests(config.host);
  register_route_groups(server, worker, config);
  const std::string where = config.host + ":" + std::to_string(config.port);
  const int bound = server.bind(config.host, config.port);
  if (bound < 0) {
    g_listener.store(nullptr);
    throw std::runtime_error("failed to bind " + where);
  }
  if (config.port == 0) {
    std::printf("win-tarvo-server bound %s:%d\n", config.host.c_str(), bound);
    std::fflush(stdout);
  }
  const bool listened = server.listen_after_bind();
  // Stopped by a signal: the watcher ends the process now that the replies have ended.
  if (shutdown_requested()) note_listener_end();
  while (shutdown_requested()) ::pause();
  g_listener.store(nullptr);
  if (!listened) throw std::runtime_error("failed to bind " + where);
}

}  // namespace quon
