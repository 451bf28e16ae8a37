// The client of OpenAI chat-completions vendors: tool schema normalisation, request body and
// provider record; the streaming loop is shared with the local server's client.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "vesk/provider/provider.h"
#include "vesk/provider/request_settings.h"

namespace vesk::http {
class Client;
}

namespace vesk::provider {

namespace openai_compat {

inline constexpr std::uint32_t kDefaultMaxTokens = 16384;

// Reasoning models take "reasoning_effort", count their limit as "max_completion_tokens" and
// refuse a sampling temperature.
bool is_reasoning_model(std::string_view model);
Result<void> inline_refs(nlohmann::json& value, const nlohmann::json& defs);
Result<void> normalize_schema(nlohmann::json& schema);
Result<nlohmann::json> validate_tools(const nlohmann::json& tools);
nlohmann::json think_apply(nlohmann::json body);
nlohmann::json build_body(std::string_view model, nlohmann::json messages, nlohmann::json tools,
                          const ToolChoice& choice);
// VESK_HTTP_TIMEOUT_SECS, 3600 when unset or unreadable.
std::chrono::seconds request_timeout();
// The "Authorization" value, none when it could not travel as a header.
std::optional<std::string> bearer_header(std::string_view key);

}  // namespace openai_compat

class OpenAICompatProvider final : public Provider {
 public:
  static Result<std::unique_ptr<OpenAICompatProvider>> create(std::string model,
                                                              std::string base_url,
                                                              std::string_view api_key,
                                                              std::string_view name);

  std::string_view name() const override { return name_; }
  std::string effective_provider_id() const override { return std::string(name_); }
  std::string_view model() const override { return model_; }
  void set_model(std::string model) override { model_ = std::move(model); }
  bool supports_tools() const override { return true; }
  bool supports_images() const override { return catalog_supports_images(model_); }
  Result<EventStream> stream(std::string_view system, std::span<const ApiMessage> messages,
                             std::span<const ToolDef> tools,
                             std::optional<std::string_view> session_id,
                             std::optional<std::uint32_t> max_tokens) const override;

 private:
  OpenAICompatProvider() = default;
  std::string model_;
  std::string base_url_;
  std::string name_;
  std::shared_ptr<http::Client> client_;
  std::chrono::seconds timeout_{3600};
};

}  // namespace vesk::provider
