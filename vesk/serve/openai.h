// The OpenAI- and Anthropic-style routes under /v1: their request records, the bridge that runs
// one agent turn for a request and reports it as a stream of events, and the reply writers.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vesk/model_catalog/catalog.h"
#include "vesk/serve/body.h"
#include "vesk/serve/transport.h"
#include "vesk/session/session.h"
#include "vesk/turn_events/engine_event.h"
#include "vesk/util/record/record.h"
#include "vesk/util/rt/channel.h"

namespace vesk::serve::openai {

// One message of a chat request; `content` is kept as sent and read only through `text`.
struct ChatMessage {
  std::string role;
  nlohmann::json content;  // null when absent

  // A string as it is; the string "text" members of an array's objects joined by "\n";
  // anything else is empty.
  std::string text() const;

  static void describe(record::Fields<ChatMessage>& f) {
    f.name("ChatMessage");
    f.field("role", &ChatMessage::role);
    f.field("content", &ChatMessage::content).or_default();
  }
};

struct ChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  bool stream = false;
  // The reply's limit, under either of the API's two names (the newer one wins).
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint32_t> max_completion_tokens;

  static void describe(record::Fields<ChatRequest>& f) {
    f.name("ChatRequest");
    f.field("model", &ChatRequest::model).or_default();
    f.field("messages", &ChatRequest::messages);
    f.field("stream", &ChatRequest::stream).or_default();
    f.field("max_tokens", &ChatRequest::max_tokens).or_default();
    f.field("max_completion_tokens", &ChatRequest::max_completion_tokens).or_default();
  }
  std::optional<std::uint32_t> limit() const {
    return max_completion_tokens ? max_completion_tokens : max_tokens;
  }
};

// What a turn reports to the route that started it: text pieces, then exactly one closing
// Done or Error (an Error may also stand between the pieces of a turn that goes on).
struct OaiEvent {
  struct Text {
    std::string text;
  };
  struct Done {
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;
  };
  struct Error {
    std::string message;
  };
  std::variant<Text, Done, Error> value;
};

using OaiSender = rt::Sender<OaiEvent>;
using OaiReceiver = rt::Receiver<OaiEvent>;

namespace turn {
// Starts a fresh turn over `messages` as a detached task and returns at once; the turn runs to
// its end whether or not anybody still reads the channel.
OaiReceiver run(std::vector<ChatMessage> messages, std::optional<std::uint32_t> max_tokens);
// Puts `messages` into the new, empty `session`: system and developer texts go at the head of
// the next user message, assistant texts are pushed as they are.
void replay(session::Session& session, const std::vector<ChatMessage>& messages);
}  // namespace turn

namespace forward {
// Relays the engine's reports until its channel is closed and empty, denying permission
// questions; returns the (input, output) counts of all the turn's usage reports together.
std::pair<std::uint64_t, std::uint64_t> drain(repl::EngineEventReceiver rx, OaiSender tx);
}  // namespace forward

// The nanoseconds since the epoch after `prefix`, in lower-case hex; "0" before the epoch.
std::string make_id(std::string_view prefix, std::chrono::system_clock::time_point at);
// The request's model when given, else "vesk".
std::string reported_model(const std::string& model);
// {"error":{"code":..,"message":..,"type":..}}, the code null when none is given.
nlohmann::json error_json(std::string message, std::string_view type,
                          std::optional<std::string_view> code = std::nullopt);
// Whether a request may name `model`: no name, "vesk", the serve core's model or an id of the
// model catalogue.
bool known_model(const std::string& model);
// "model '{}' not found"
std::string not_found_message(const std::string& model);

// What a whole-reply route gathered of a turn: its text and the closing counts, or the first
// error, or nothing more once `until` passed or the server began to stop.
struct Collected {
  std::string text;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<std::string> error;
  bool timed_out = false;
  bool stopped = false;
};
Collected collect(OaiReceiver& rx, std::chrono::steady_clock::time_point until =
                                       std::chrono::steady_clock::time_point::max());
// `collect` for the reply `res`, which a stop of the server then waits for, so that a turn in
// flight at a stop signal is answered instead of cut.
Collected collect_reply(
    web::Response& res, OaiReceiver& rx,
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());

namespace response {
// Whole seconds since the epoch, 0 before it.
std::uint64_t now();
nlohmann::json completion_json(const std::string& id, const std::string& model,
                               const std::string& text, std::uint64_t prompt_tokens,
                               std::uint64_t completion_tokens);
nlohmann::json chunk_json(const std::string& id, const std::string& model, nlohmann::json delta,
                          std::optional<std::string> finish_reason);
}  // namespace response

namespace deadline {
inline constexpr std::chrono::seconds kChatDeadline{120};
nlohmann::json timeout_json();
// The whole reply of the chat route, or the timeout object once `until` passes.
nlohmann::json collect_or_timeout(const std::string& id, const std::string& model, OaiReceiver& rx,
                                  std::chrono::steady_clock::time_point until);
}  // namespace deadline

namespace sse {
// One frame: an optional "event: " line, the "data: " line and the blank line.
std::string frame(std::string_view name, std::string_view data);
// Streams `first` and then the frames `map` makes of each event, with a keep-alive comment
// after every quiet `keep_alive`. When the server stops, the stream ends with the frames `map`
// makes of an error and then `closing`.
using Mapper = std::function<std::vector<std::string>(
    const std::string& id, const std::string& model, const OaiEvent& ev)>;
void respond(web::Response& res, std::vector<std::string> first, std::string id, std::string model,
             OaiReceiver rx, Mapper map, std::vector<std::string> closing);
}  // namespace sse

namespace stream_sse {
std::vector<std::string> chat_frames(const std::string& id, const std::string& model,
                                     const OaiEvent& ev);
}  // namespace stream_sse

namespace models {
nlohmann::json model_obj(const model_catalog::ModelEntry& m);
nlohmann::json list_json(const std::vector<model_catalog::ModelEntry>& catalog);
nlohmann::json retrieve_json(const std::vector<model_catalog::ModelEntry>& catalog,
                             const std::string& id);
}  // namespace models

namespace responses {
struct ResponsesRequest {
  std::string model;
  nlohmann::json input;
  bool stream = false;
  std::optional<std::uint32_t> max_output_tokens;

  static void describe(record::Fields<ResponsesRequest>& f) {
    f.name("ResponsesRequest");
    f.field("model", &ResponsesRequest::model).or_default();
    f.field("input", &ResponsesRequest::input);
    f.field("stream", &ResponsesRequest::stream).or_default();
    f.field("max_output_tokens", &ResponsesRequest::max_output_tokens).or_default();
  }
};
std::vector<ChatMessage> to_messages(const nlohmann::json& input);
nlohmann::json response_json(const std::string& id, const std::string& model,
                             const std::string& text, std::uint64_t input_tokens,
                             std::uint64_t output_tokens);
// The stream's events for `ev`, each with the "type" its event line names. `streamed` gathers the
// text sent so far, which the closing response carries as its output.
std::vector<std::string> frames(const std::string& id, const std::string& model, const OaiEvent& ev,
                                std::string& streamed);
}  // namespace responses

namespace messages {
struct MessagesRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::uint32_t max_tokens = 0;
  bool stream = false;

  static void describe(record::Fields<MessagesRequest>& f) {
    f.name("MessagesRequest");
    f.field("model", &MessagesRequest::model).or_default();
    f.field("messages", &MessagesRequest::messages);
    f.field("max_tokens", &MessagesRequest::max_tokens).or_default();
    f.field("stream", &MessagesRequest::stream).or_default();
  }
};
nlohmann::json message_json(const std::string& id, const std::string& model,
                            const std::string& text, std::uint64_t input_tokens,
                            std::uint64_t output_tokens);
nlohmann::json error_object(std::string message);
std::vector<std::string> opening_frames(const std::string& id, const std::string& model);
std::vector<std::string> frames(const std::string& id, const std::string& model,
                                const OaiEvent& ev);
}  // namespace messages

namespace passthrough {
// The chat request the completions route sends upstream, or the refusal's message.
std::expected<nlohmann::json, std::string> rewrite_completion(nlohmann::json body);
// Nothing when the embeddings body may go upstream, else the refusal's message.
std::optional<std::string> validate(const nlohmann::json& body);
// Why a request could not be passed on, with the status the client gets.
struct Failure {
  int status;  // the upstream's own 4xx or 5xx, else 502
  std::string message;
};
// POSTs `body` to `url` and returns the upstream's JSON, or the failure's message under `what`
// ("completions", "embeddings").
std::expected<nlohmann::json, Failure> forward(std::string_view what, const std::string& url,
                                               const nlohmann::json& body);
}  // namespace passthrough

namespace router {
// Installs the seven /v1 routes and the 405 answers for their other methods.
void router(web::Routes& routes);
}  // namespace router

}  // namespace vesk::serve::openai
