// The Ollama client's construction and its stream task.
#include <fmt/format.h>

#include "vesk/provider/ollama_native.h"
#include "vesk/provider/stream_abort.h"
#include "vesk/provider/stream_task.h"

namespace vesk::provider {

namespace {

// Runs one Ollama chat exchange on a background task and forwards the parsed events to the
// receiver. `new_with_base` prepares the HTTP client, `stream` renders the request on the caller's
// side and spawns the task, and `run_stream` makes the blocking call. Its callbacks write into
// local variables that are read again after the call, where the outcome is sorted into stop, no
// response, bad status, broken read or clean end. The parser is finished only in the last case.
void run_stream(std::shared_ptr<http::Client> client, std::string url, std::string body,
                EventSender tx, std::stop_token stop) {
  ollama_native::LineParser parser;
  std::vector<EventItem> items;
  long status = 0;
  std::string error_body;
  http::Request request{
      "POST", std::move(url), {{"content-type", "application/json"}}, std::move(body)};
  http::StreamCallbacks callbacks{
      .on_head =
          [&](const http::ResponseHead& head) {
            status = head.status;
            return true;
          },
      .on_body =
          [&](std::string_view bytes) {
            // The body of a refused request is not a chat answer, so it is collected for the error
            // message and kept from the parser.
            if (!stream_task::is_success(status)) {
              error_body.append(bytes);
              return true;
            }
            parser.feed(bytes, items);
            stream_task::send_all(tx, items, stop);
            return !parser.finished() && !stop.stop_requested();
          },
  };
  auto r = client->stream(request, callbacks, stop);
  // A stop ends the task without an event, even if the call also failed.
  if (stop.stop_requested()) return;
  // Still 0 means no head came, so there is no HTTP status to report.
  if (status == 0) {
    stream_task::send_error(tx,
                            Error::provider(fmt::format("failed to call local ollama API: {}",
                                                        r ? "no response" : r.error().message())),
                            stop);
    return;
  }
  if (!stream_task::is_success(status)) {
    // If the read broke while the error body was arriving, the fragment is dropped and the message
    // ends after the status.
    if (!r) error_body.clear();
    stream_task::send_error(tx,
                            Error::provider(fmt::format(
                                "ollama API {}: {}", stream_task::status_text(status), error_body)),
                            stop);
    return;
  }
  if (!r) {
    stream_task::send_error(
        tx, Error::provider(fmt::format("failed to read ollama stream: {}", r.error().message())),
        stop);
    return;
  }
  // Adds nothing when a done line was already seen; otherwise it parses the unterminated last line
  // or reports that the answer ended early.
  parser.finish(items);
  stream_task::send_all(tx, items, stop);
}

}  // namespace

Result<std::unique_ptr<OllamaNativeProvider>> OllamaNativeProvider::new_with_base(
    std::string model, std::string base_url) {
  http::ClientOptions options;
  options.connect_timeout = ollama_native::kConnectTimeout;
  options.idle_timeout = ollama_native::kRequestTimeout;
  options.total_timeout = ollama_native::kRequestTimeout;
  auto client = http::Client::create(std::move(options));
  if (!client) {
    return fail(Error::provider(
        fmt::format("failed to build ollama client: {}", client.error().message())));
  }
  // `std::make_unique` cannot reach the private constructor, hence the plain `new`.
  std::unique_ptr<OllamaNativeProvider> p(new OllamaNativeProvider());
  p->model_ = std::move(model);
  p->base_url_ = std::move(base_url);
  p->client_ = stream_task::share(std::move(*client));
  return p;
}

Result<EventStream> OllamaNativeProvider::stream(std::string_view system,
                                                 std::span<const ApiMessage> messages,
                                                 std::span<const ToolDef>,
                                                 std::optional<std::string_view>,
                                                 std::optional<std::uint32_t>) const {
  // Built before the task is spawned, so the sampling settings are those at the time of the call,
  // and the task holds no view into `system` or `messages`.
  nlohmann::json body = ollama_native::build_body(model_, render_messages(system, messages));
  auto [tx, rx] = rt::channel<EventItem>(kStreamCapacity);
  // The lambda is mutable so that its captures can be moved on into `run_stream`. The client is
  // captured as a shared pointer, which keeps it alive if the provider is destroyed first.
  stream_abort::spawn([client = client_, url = base_url_ + "/api/chat",
                       text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                       tx = std::move(tx)](std::stop_token stop) mutable {
    run_stream(std::move(client), std::move(url), std::move(text), std::move(tx), stop);
  });
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(rx);
}

}  // namespace vesk::provider
