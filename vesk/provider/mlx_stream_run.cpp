// The exchange of the chat-completions stream loop: request, status, and the chunks' events.
#include <fmt/format.h>

#include "vesk/log/trace_emit.h"
#include "vesk/provider/mlx_stream.h"
#include "vesk/provider/stream_task.h"

namespace vesk::provider::mlx_stream {

// Posts the chat-completions request and turns the streamed answer into events on `tx`, starting
// over when `options.resend` supplies a replacement body. The head callback records the status,
// and that decides where body bytes go: into the parser on success, into the error text otherwise.
// Once the call returns, the outcomes are tested in a fixed order: stop, no status, bad status,
// broken read, and last the clean end, where the parser gives up what it still holds.
void run(const std::string& url, const nlohmann::json& first_body,
         const std::shared_ptr<http::Client>& client, EventSender tx, std::stop_token stop,
         RunOptions options) {
  using stream_task::send_all;
  ChunkParser parser(std::move(options.filter));
  std::vector<EventItem> items;
  nlohmann::json body = first_body;
  // Reports a lost connection or read. The wording of `explain_lost` wins when it returns one;
  // otherwise the message is `what` followed by the raw text.
  const auto lost = [&](std::string_view what, const std::string& text) {
    std::optional<std::string> said;
    if (options.explain_lost) said = options.explain_lost(text);
    stream_task::send_error(tx, Error::provider(said ? *said : fmt::format("{}{}", what, text)),
                            stop);
  };
  for (;;) {
    // Declared inside the loop so that a resend starts with status 0 and no error text from the
    // refused attempt.
    long status = 0;
    std::string error_body;
    // The `replace` handler turns invalid UTF-8 into U+FFFD; the default handler would throw.
    http::Request request{"POST",
                          url,
                          {{"content-type", "application/json"}, {"accept", "text/event-stream"}},
                          body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
    http::StreamCallbacks callbacks{
        .on_head =
            [&](const http::ResponseHead& head) {
              status = head.status;
              return true;
            },
        .on_body =
            [&](std::string_view bytes) {
              if (!stream_task::is_success(status)) {
                error_body.append(bytes);
                return true;
              }
              parser.feed(bytes, items);
              // A receiver that went away does not stop the loop: the answer is read to its end.
              send_all(tx, items, stop);
              return !parser.finished() && !stop.stop_requested();
            },
    };
    log::trace::emit(log::TraceCategory::Provider, "provider", "request",
                     fmt::format("POST {} ({} bytes)", url, request.body.size()));
    auto r = client->stream(request, callbacks, stop);
    log::trace::emit(log::TraceCategory::Provider, "provider", "response",
                     fmt::format("{} {}", status, r ? "complete" : r.error().message()));
    if (stop.stop_requested()) return;
    // Status 0 means no head arrived. This test must precede the success test, which would report
    // it as an HTTP status.
    if (status == 0) {
      lost(fmt::format("MLX connect {}: ", url), r ? "no response" : r.error().message());
      return;
    }
    if (!stream_task::is_success(status)) {
      if (options.resend) {
        // An empty result declines the retry and falls through to the error below.
        if (auto again = options.resend(status, error_body)) {
          body = std::move(*again);
          continue;
        }
      }
      stream_task::send_error(
          tx,
          Error::provider(fmt::format("MLX {}: {}", stream_task::status_text(status), error_body)),
          stop);
      return;
    }
    if (!r) {
      lost("MLX read: ", r.error().message());
      return;
    }
    parser.finish(items);
    send_all(tx, items, stop);
    return;
  }
}

}  // namespace vesk::provider::mlx_stream
