// The Responses client's construction and its stream task, which records the id of the
// completed response for the conversation that asked.
#include <fmt/format.h>

#include "vesk/provider/openai_compat.h"
#include "vesk/provider/responses_client.h"
#include "vesk/provider/stream_abort.h"
#include "vesk/provider/stream_task.h"

namespace vesk::provider {

namespace {

// Runs one Responses request on a detached task and streams the parsed answer back through a
// channel. ResponsesProvider::stream plans under the slot's lock whether the conversation can
// continue from the recorded chain, renders the body and gives run_stream its own copies of what
// it needs. run_stream feeds the response bytes to the parser, forwards the items and, once a
// response id is known, writes it with the Pending values into that same shared slot, where the
// next stream call reads it.
struct Pending {
  std::optional<std::string> session_id;
  std::size_t answered = 0;
  std::size_t answered_hash = 0;
};

void run_stream(std::shared_ptr<http::Client> client, std::string url, std::string body,
                std::shared_ptr<responses_client::ChainSlot> slot, Pending pending, EventSender tx,
                std::stop_token stop) {
  // create leaves client_ null when no HTTP client could be built; that failure surfaces here, as
  // an item in the stream.
  if (!client) {
    stream_task::send_error(tx, Error::provider("responses connect: no HTTP client"), stop);
    return;
  }
  responses_client::StreamParser parser;
  std::vector<EventItem> items;
  long status = 0;
  bool delivered = true;
  // A request without a session leaves the slot alone, so a side query cannot replace the
  // conversation's chain.
  auto record = [&] {
    if (!parser.response_id() || !pending.session_id) return;
    std::lock_guard lock(slot->mutex);
    slot->chain = responses_client::Chain{*pending.session_id, *parser.response_id(),
                                          pending.answered, pending.answered_hash};
  };
  http::Request request{"POST",
                        std::move(url),
                        {{"content-type", "application/json"}, {"accept", "text/event-stream"}},
                        std::move(body)};
  http::StreamCallbacks callbacks{
      .on_head =
          [&](const http::ResponseHead& head) {
            status = head.status;
            return stream_task::is_success(status);
          },
      .on_body =
          [&](std::string_view bytes) {
            parser.feed(bytes, items);
            // Recording comes before sending, so a receiver that reacts to the last item with a
            // new request already finds the chain in place.
            record();
            delivered = stream_task::send_all(tx, items, stop);
            return delivered && !parser.finished();
          },
  };
  auto r = client->stream(request, callbacks, stop);
  // After a stop or a lost receiver nobody is left to read an error, so none is sent.
  if (stop.stop_requested() || !delivered) return;
  // Status is still 0 only if on_head never stored one, which separates a failed connection from
  // an HTTP error.
  if (status == 0) {
    stream_task::send_error(tx,
                            Error::provider(fmt::format("responses connect: {}",
                                                        r ? "no response" : r.error().message())),
                            stop);
    return;
  }
  if (!stream_task::is_success(status)) {
    stream_task::send_error(
        tx, Error::provider(fmt::format("responses HTTP {}", stream_task::status_text(status))),
        stop);
    return;
  }
  // A read failure ends the body like its end would; the parser then tells a cut answer.
  parser.finish(items);
  stream_task::send_all(tx, items, stop);
}

}  // namespace

std::unique_ptr<ResponsesProvider> ResponsesProvider::create(std::string model,
                                                             std::string base_url,
                                                             std::string_view api_key) {
  http::ClientOptions options;
  if (auto auth = openai_compat::bearer_header(api_key)) {
    options.default_headers.push_back({"Authorization", std::move(*auth)});
  }
  options.connect_timeout = stream_task::kConnectTimeout;
  options.idle_timeout = stream_task::kIdleTimeout;
  auto client = http::Client::create(options);
  if (!client) {
    options.default_headers.clear();
    client = http::Client::create(options);
  }
  std::unique_ptr<ResponsesProvider> p(new ResponsesProvider());
  p->model_ = std::move(model);
  p->base_url_ = std::move(base_url);
  if (client) p->client_ = stream_task::share(std::move(*client));
  return p;
}

Result<EventStream> ResponsesProvider::stream(std::string_view system,
                                              std::span<const ApiMessage> messages,
                                              std::span<const ToolDef>,
                                              std::optional<std::string_view> session_id,
                                              std::optional<std::uint32_t>) const {
  responses_client::ChainPlan plan;
  {
    // The lock covers planning only; a task of an earlier request may be recording into this slot
    // at the same time.
    std::lock_guard lock(last_response_->mutex);
    plan = responses_client::plan_chain(last_response_->chain, session_id, messages);
  }
  nlohmann::json body = responses_client::build_body(
      model_, system, messages.subspan(plan.first_message), plan.previous_response_id);
  std::string url = base_url_;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/responses";
  Pending pending;
  if (session_id) pending.session_id = std::string(*session_id);
  // Count and hash cover the whole conversation, not just the part sent: with three messages of
  // which only the last goes out, answered is still 3, because the next plan compares against full
  // history.
  pending.answered = messages.size();
  pending.answered_hash = responses_client::prefix_hash(messages);
  auto [tx, rx] = rt::channel<EventItem>(kStreamCapacity);
  // The task can outlive this call, so it captures values and shared pointers, no views. Dumping
  // with the replace handler turns invalid UTF-8 into replacement characters, where the default
  // handler would throw.
  stream_abort::spawn([client = client_, url = std::move(url),
                       text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                       slot = last_response_, pending = std::move(pending),
                       tx = std::move(tx)](std::stop_token stop) mutable {
    run_stream(std::move(client), std::move(url), std::move(text), std::move(slot),
               std::move(pending), std::move(tx), stop);
  });
  return std::move(rx);
}

}  // namespace vesk::provider
