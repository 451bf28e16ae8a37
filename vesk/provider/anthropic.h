// The Anthropic Messages client: request body with thinking, tool choice and sampling modes,
// and the parser that turns the streamed server-sent events into Events.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vesk/provider/provider.h"
#include "vesk/provider/sse_tally.h"
#include "vesk/util/http/sse.h"

namespace vesk::http {
class Client;
}

namespace vesk::provider {

namespace anthropic {

inline constexpr std::uint32_t kDefaultMaxTokens = 8192;
// The API refuses smaller thinking budgets.
inline constexpr std::uint32_t kMinThinkingBudget = 1024;

bool is_thinking_model(std::string_view model);
// The budget the effort names, none for an effort without one.
std::optional<std::uint32_t> effort_budget(std::string_view effort);

// The conversation as sent: thinking blocks only when thinking is on (the API wants them back
// then), and the "{" prefill message when the output format asks for JSON.
nlohmann::json prefilled_messages(std::span<const ApiMessage> messages, bool keep_thinking);
// Adds "thinking" and the matching "max_tokens"; answers whether thinking is on.
bool apply_thinking(nlohmann::json& body, std::string_view model,
                    std::span<const ApiMessage> messages);
void apply_tool_choice(nlohmann::json& body, std::span<const ToolDef> tools, bool thinking);
void apply_sampling(nlohmann::json& body, bool thinking);
nlohmann::json build_body(std::string_view model, std::string_view system,
                          std::span<const ApiMessage> messages, std::span<const ToolDef> tools,
                          std::optional<std::uint32_t> max_tokens);
// The text the answer was prefilled with ("{" for JSON output), to put back in front of it.
std::string prefill_of(const nlohmann::json& body);

// Server-sent events of one answer. Bytes go in as they arrive; whole frames are decoded.
class SseParser {
 public:
  explicit SseParser(std::string prefill = {}) : prefill_(std::move(prefill)) {}
  void feed(std::string_view bytes, std::vector<EventItem>& out);
  // The body ended (cleanly or cut).
  void finish(std::vector<EventItem>& out);
  // A message_delta or an error payload ended the answer; the rest of the body is not read.
  bool finished() const { return finished_; }
  const SseTally& tally() const { return tally_; }

 private:
  void frame(const http::SseFrame& f, std::vector<EventItem>& out);
  void payload(const nlohmann::json& p, std::vector<EventItem>& out);

  http::SseReader reader_;
  std::string prefill_;
  bool text_started_ = false;
  std::map<std::uint64_t, std::string> open_blocks_;
  struct PendingCall {
    std::string id, name, input;
  };
  std::map<std::uint64_t, PendingCall> pending_;
  struct PendingThinking {
    std::string thinking, signature;
  };
  std::map<std::uint64_t, PendingThinking> thinking_;
  Event::Usage usage_;
  SseTally tally_;
  bool finished_ = false;
};

}  // namespace anthropic

class AnthropicProvider final : public Provider {
 public:
  static Result<std::unique_ptr<AnthropicProvider>> create(std::string api_key, std::string model,
                                                           std::optional<std::string> base_url);

  std::string_view name() const override { return "anthropic"; }
  std::string effective_provider_id() const override { return "anthropic"; }
  std::string_view model() const override { return model_; }
  void set_model(std::string model) override { model_ = std::move(model); }
  bool supports_tools() const override { return true; }
  bool supports_images() const override { return true; }
  Result<EventStream> stream(std::string_view system, std::span<const ApiMessage> messages,
                             std::span<const ToolDef> tools,
                             std::optional<std::string_view> session_id,
                             std::optional<std::uint32_t> max_tokens) const override;

  const std::string& base_url() const { return base_url_; }

 private:
  AnthropicProvider() = default;
  std::string api_key_;
  std::string model_;
  std::string base_url_;
  std::shared_ptr<http::Client> client_;
};

}  // namespace vesk::provider
