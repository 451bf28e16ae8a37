// A load-test server: the real HTTP set-up and route groups of the server with the engine's
// tiny test architecture loaded, plus one test route that holds an HTTP thread the way a
// streamed chat does, running batched generations until its time is up. Loopback only.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "win-tarvo-server/generate/engine/testdata/tiny_arch.h"
#include "win-tarvo-server/runtime/engine_batch.h"
#include "win-tarvo-server/runtime/http_server.h"
#include "win-tarvo-server/runtime/inference_worker.h"
#include "win-tarvo-server/runtime/server_run.h"
#include "win-tarvo-server/runtime/stream_slots.h"

namespace {

using namespace quon;

// One generation of a fixture prompt through the worker's continuous batch.
std::string generate_once(InferenceWorker& worker, int max_tokens) {
  const tiny::Case& c = tiny::fixture().get("row0");
  auto request = std::make_shared<GenerateRequest>();
  request->prompt = c.prompt;
  request->max_tokens = max_tokens;
  // Keeping only the likeliest token makes the choice greedy.
  request->top_k = 1;
  // Shared with the callback, so the string lives as long as either this function or the callback
  // needs it.
  auto text = std::make_shared<std::string>();
  auto seq = std::make_shared<BatchSeq>(request, tiny::tokenizer(), arch_new_row_state(tiny::kArch),
                                        [text](const std::string& piece) {
                                          *text += piece;
                                          return true;
                                        });
  worker.submit_batch(std::make_shared<EngineRow>(seq)).wait();
  // The text is read only after this wait. A non-empty result is an error message, and any partial
  // text is then dropped.
  std::string err = seq->wait();
  return err.empty() ? *text : "error: " + err;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: quon_load_server PORT\n", stderr);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  tiny::register_arch();
  // Installed before the worker starts, since a load without a loader fails. The requested path
  // only ends up in model_dir; weights, configuration and tokenizer come from the fixture whatever
  // is asked for.
  set_model_loader([](const LoadRequest& req) {
    ServerState s;
    s.weights = tiny::fixture().weights;
    s.config = tiny::config();
    s.tokenizer = tiny::tokenizer();
    s.model_dir = req.model;
    return s;
  });
  install_engine_batch();
  InferenceWorker& worker = InferenceWorker::instance();
  // Detached, so main goes on to register routes and listen without waiting for start() to return.
  std::thread([&worker] { worker.start("/models/tiny-state"); }).detach();

  HttpServer server;
  ServerConfig cfg;
  register_route_groups(server, worker, cfg);
  server.Get("/load/stream", [&worker](const httplib::Request& req, httplib::Response& res) {
    // Without the parameter a stream lasts 5 seconds. Text that is no number becomes 0, so the
    // first provider call already ends the stream.
    const int seconds =
        req.has_param("seconds") ? std::atoi(req.get_param_value("seconds").c_str()) : 5;
    // StreamSlot cannot be copied, but the provider is stored as a copyable std::function, hence
    // the shared pointers. Slot and lease stay held until the provider is destroyed.
    auto slot = std::make_shared<StreamSlot>(stream_slots().try_acquire());
    auto lease = std::make_shared<StateLease>(worker.acquire_state());
    // On this return both pointers go out of scope, so a slot obtained without a lease goes back
    // at once.
    if (!*slot || !*lease) {
      res.status = 503;
      return;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    res.set_chunked_content_provider(
        "text/event-stream", [&worker, slot, lease, deadline](size_t, httplib::DataSink& sink) {
          // Tested only between generations, so a stream may overrun its deadline by the one in
          // progress.
          if (std::chrono::steady_clock::now() >= deadline) {
            sink.done();
            return true;
          }
          std::string chunk = "data: " + generate_once(worker, 16) + "\n\n";
          // A failed write returns false, which makes httplib drop the stream, and with it the
          // slot and lease.
          return sink.write(chunk.data(), chunk.size());
        });
  });
  if (server.bind("127.0.0.1", port) < 0) {
    std::fprintf(stderr, "failed to bind 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("load server on 127.0.0.1:%d\n", port);
  // Piped standard output is block-buffered, and the next call blocks, so a reader would otherwise
  // not see the line.
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}
