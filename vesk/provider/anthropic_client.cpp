// The Messages API client's construction and its stream task: request, status, and the
// answer's events into the channel.
#include <fmt/format.h>

#include "vesk/provider/anthropic.h"
#include "vesk/provider/stream_abort.h"
#include "vesk/provider/stream_task.h"

namespace vesk::provider {

namespace {

constexpr const char* kDefaultBaseUrl = "https://api.anthropic.com";

// Runs as the spawned task and owns all it was given. The callbacks capture locals by reference,
// which holds because they are used by the stream call within this function.
void run_stream(std::shared_ptr<http::Client> client, std::string url, std::string key,
                std::string body, std::string prefill, EventSender tx, std::stop_token stop) {
  using stream_task::send_all;
  anthropic::SseParser parser(std::move(prefill));
  std::vector<EventItem> items;
  long status = 0;
  std::string error_body;
  // Starts true so that an answer without a body still reaches the status checks below.
  bool delivered = true;
  http::Request request{"POST",
                        std::move(url),
                        {{"content-type", "application/json"}, {"x-api-key", std::move(key)}},
                        std::move(body)};
  http::StreamCallbacks callbacks{
      .on_head =
          [&](const http::ResponseHead& head) {
            status = head.status;
            return true;
          },
      .on_body =
          [&](std::string_view bytes) {
            // The body of a refused request is not an event stream, so it is gathered as text for
            // the error message and never reaches the parser.
            if (!stream_task::is_success(status)) {
              error_body.append(bytes);
              return true;
            }
            parser.feed(bytes, items);
            delivered = send_all(tx, items, stop);
            // False ends the transfer early: either the events could not be delivered, or the
            // parser has its final event and the rest is not needed.
            return delivered && !parser.finished();
          },
  };
  auto r = client->stream(request, callbacks, stop);
  // After a stop or a failed delivery the task ends without sending an error event.
  if (stop.stop_requested() || !delivered) return;
  if (status != 0 && !stream_task::is_success(status)) {
    // The status outranks a transport failure. If the error body was cut off, its partial text is
    // dropped and the status alone is reported. A status of 0 means no head arrived, which the
    // next check handles.
    if (!r) error_body.clear();
    stream_task::send_error(
        tx,
        Error::provider(fmt::format("API {}: {}", stream_task::status_text(status), error_body)),
        stop);
    return;
  }
  if (!r) {
    stream_task::send_error(tx, std::move(r.error()), stop);
    return;
  }
  // Adds nothing if the parser already finished; otherwise it emits the closing Done or the error
  // for a cut stream.
  parser.finish(items);
  send_all(tx, items, stop);
}

}  // namespace

Result<std::unique_ptr<AnthropicProvider>> AnthropicProvider::create(
    std::string api_key, std::string model, std::optional<std::string> base_url) {
  http::ClientOptions options;
  options.default_headers = {{"anthropic-version", "2023-06-01"}};
  options.connect_timeout = stream_task::kConnectTimeout;
  options.idle_timeout = stream_task::kIdleTimeout;
  auto client = http::Client::create(std::move(options));
  if (!client) return fail(std::move(client.error()));
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<AnthropicProvider> p(new AnthropicProvider());
  p->api_key_ = std::move(api_key);
  p->model_ = std::move(model);
  // Trailing slashes are stripped next, because stream() appends a path that begins with one.
  p->base_url_ = base_url.value_or(kDefaultBaseUrl);
  while (!p->base_url_.empty() && p->base_url_.back() == '/') p->base_url_.pop_back();
  p->client_ = stream_task::share(std::move(*client));
  return p;
}

Result<EventStream> AnthropicProvider::stream(std::string_view system,
                                              std::span<const ApiMessage> messages,
                                              std::span<const ToolDef> tools,
                                              std::optional<std::string_view>,
                                              std::optional<std::uint32_t> max_tokens) const {
  nlohmann::json body = anthropic::build_body(model_, system, messages, tools, max_tokens);
  std::string prefill = anthropic::prefill_of(body);
  auto [tx, rx] = rt::channel<EventItem>(kAnthropicStreamCapacity);
  // The task outlives this call, so it captures its own values and no reference to the provider; a
  // later set_model does not affect a running request. The dump replaces invalid UTF-8 with
  // U+FFFD, where the default handler would throw.
  stream_abort::spawn([client = client_, url = base_url_ + "/v1/messages", key = api_key_,
                       text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                       prefill = std::move(prefill),
                       tx = std::move(tx)](std::stop_token stop) mutable {
    run_stream(std::move(client), std::move(url), std::move(key), std::move(text),
               std::move(prefill), std::move(tx), stop);
  });
  return std::move(rx);
}

}  // namespace vesk::provider
