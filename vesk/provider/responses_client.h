// The OpenAI Responses client: plain-text conversation, stored responses chained through
// "previous_response_id" within one conversation, and the parser of its event stream.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "vesk/provider/provider.h"
#include "vesk/provider/sse_tally.h"
#include "vesk/util/http/sse.h"

namespace vesk::http {
class Client;
}

namespace vesk::provider {

namespace responses_client {

// The last completed response of one conversation and the message prefix it answered, so a
// later request of the same conversation sends only what is new since.
struct Chain {
  std::string session_id;
  std::string response_id;
  std::size_t answered = 0;       // messages the response answered
  std::size_t answered_hash = 0;  // of their JSON form
};

struct ChainSlot {
  std::mutex mutex;
  std::optional<Chain> chain;
};

// What a request sends: the previous response to build on, and the first message to send.
struct ChainPlan {
  std::optional<std::string> previous_response_id;
  std::size_t first_message = 0;
};
ChainPlan plan_chain(const std::optional<Chain>& chain, std::optional<std::string_view> session_id,
                     std::span<const ApiMessage> messages);
std::size_t prefix_hash(std::span<const ApiMessage> messages);

// The texts of a message's text blocks joined with line feeds.
std::string text_of(const ApiMessage& message);
nlohmann::json build_body(std::string_view model, std::string_view system,
                          std::span<const ApiMessage> messages,
                          const std::optional<std::string>& previous_response_id);

struct Parsed {
  std::vector<EventItem> items;
  std::optional<std::string> response_id;
  bool terminal = false;  // the response completed, ended incomplete, or failed
};
Parsed parse_payload(const nlohmann::json& event);

class StreamParser {
 public:
  void feed(std::string_view bytes, std::vector<EventItem>& out);
  void finish(std::vector<EventItem>& out);
  bool finished() const { return finished_; }
  // Set when a completed response named its id.
  const std::optional<std::string>& response_id() const { return response_id_; }

 private:
  void frame(const http::SseFrame& f, std::vector<EventItem>& out);
  void end(std::vector<EventItem>& out);
  http::SseReader reader_;
  SseTally tally_;
  std::optional<std::string> response_id_;
  bool finished_ = false;
};

}  // namespace responses_client

class ResponsesProvider final : public Provider {
 public:
  static std::unique_ptr<ResponsesProvider> create(std::string model, std::string base_url,
                                                   std::string_view api_key);

  std::string_view name() const override { return "responses"; }
  std::string effective_provider_id() const override { return "responses"; }
  std::string_view model() const override { return model_; }
  void set_model(std::string model) override { model_ = std::move(model); }
  bool supports_tools() const override { return false; }
  bool supports_images() const override { return catalog_supports_images(model_); }
  Result<EventStream> stream(std::string_view system, std::span<const ApiMessage> messages,
                             std::span<const ToolDef> tools,
                             std::optional<std::string_view> session_id,
                             std::optional<std::uint32_t> max_tokens) const override;

 private:
  ResponsesProvider() = default;
  std::string model_;
  std::string base_url_;
  std::shared_ptr<http::Client> client_;
  std::shared_ptr<responses_client::ChainSlot> last_response_ =
      std::make_shared<responses_client::ChainSlot>();
};

}  // namespace vesk::provider
