// The local chat client's request body and its settings: sampling, the reasoning switch, the
// session id, the weight-streaming instructions, the completion limit and the time-out.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/provider/request_settings.h"
#include "vesk/provider/sampling.h"

namespace vesk::provider::mlx_native {

namespace request {

// The body of one streamed chat request; keys sorted by name as the JSON object keeps them.
nlohmann::json build_request_body(const std::string& model, nlohmann::json messages,
                                  std::uint32_t max_tokens, nlohmann::json tools,
                                  std::optional<std::string> session_id, const ToolChoice& choice);

namespace sampling {
void apply(nlohmann::json& body, std::optional<float> top_p);
}
namespace session {
void apply(nlohmann::json& body, const std::optional<std::string>& session_id);
}
namespace weight {
// The "weight_stream" object for a provider's model, or none. The client does not read the
// configuration: whoever keeps the weight-streaming switches installs the source when it seeds
// them, and until then requests carry no such object.
using Source = std::function<std::optional<nlohmann::json>(std::string_view provider_id,
                                                           const std::string& model)>;
void set_source(Source source);
void apply(nlohmann::json& body, const std::string& model, std::string_view provider_id);
}  // namespace weight

// VESK_MLX_ENABLE_THINKING, trimmed and lower-cased: true for 1/on/yes/true, false for
// 0/no/off/false, none otherwise.
std::optional<bool> enable_thinking();

// The request's limit lowered to the model's catalogue limits where they are known.
std::uint32_t capped_max_tokens(std::string_view model, std::uint32_t requested);

// How many tokens the prompt of `body` may take once the server renders its messages and
// tools, reckoned from their bytes; meant to fall above the true count for text and code.
std::uint64_t estimate_prompt_tokens(const nlohmann::json& body);
// `limit` lowered to what a context of `context` tokens leaves after `prompt` tokens, and
// never below 1 (a prompt that leaves nothing is the server's to refuse).
std::uint32_t fit_to_context(std::uint32_t limit, std::uint64_t context, std::uint64_t prompt);
// After a refusal of `sent` tokens for want of context (status 400, the error code
// "context_length_exceeded"): the smaller limit to ask for next; none for any other answer,
// or when no smaller limit is left.
std::optional<std::uint32_t> limit_after_refusal(std::uint32_t sent, long status,
                                                 std::string_view body);

}  // namespace request

namespace timeout {
inline constexpr std::uint64_t kDefaultRequestTimeoutSecs = 600;
// VESK_MLX_REQUEST_TIMEOUT_SECS when it reads as 30 to 3600, else 600.
std::uint64_t request_timeout_secs();
std::uint64_t request_timeout_secs_from(std::optional<std::string_view> text);
}  // namespace timeout

}  // namespace vesk::provider::mlx_native
