// Request body of the local chat client.
#include "vesk/provider/mlx/native/request.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "vesk/model_catalog/catalog.h"
#include "vesk/util/env_lock.h"
#include "vesk/util/utf8.h"

namespace vesk::provider::mlx_native {

using json = nlohmann::json;

namespace {

// Single-precision settings go out with the digits of the value widened to double.
json number(float v) { return static_cast<double>(v); }

// For " Yes " the first kept index is 1 and the last is 3, so substr takes 3 - 1 + 1 = 3
// characters. The result is a view into the argument, which must outlive it.
std::string_view trim(std::string_view s) {
  const std::size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

}  // namespace

namespace request {

void sampling::apply(json& body, std::optional<float> top_p) {
  if (top_p) body["top_p"] = number(*top_p);
}

void session::apply(json& body, const std::optional<std::string>& session_id) {
  if (session_id) body["session_id"] = *session_id;
}

namespace {
std::mutex g_weight_source_mutex;
weight::Source g_weight_source;
}  // namespace

void weight::set_source(Source source) {
  std::lock_guard lock(g_weight_source_mutex);
  g_weight_source = std::move(source);
}

void weight::apply(json& body, const std::string& model, std::string_view provider_id) {
  // The source is copied under the lock and called after its release, so a slow source does not
  // hold up set_source, and one that calls set_source itself does not deadlock on the
  // non-recursive mutex. A source replaced in the meantime may still run once more.
  Source source;
  {
    std::lock_guard lock(g_weight_source_mutex);
    source = g_weight_source;
  }
  // Calling an empty std::function would throw, so the case of no installed source has to end
  // here.
  if (!source) return;
  if (auto value = source(provider_id, model)) body["weight_stream"] = std::move(*value);
}

std::optional<bool> enable_thinking() {
  const auto raw = vesk::util::env::get("VESK_MLX_ENABLE_THINKING");
  if (!raw || !util::is_valid_utf8(*raw)) return std::nullopt;
  std::string v(trim(*raw));
  if (v.empty()) return std::nullopt;
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
  if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  // A word outside both lists counts as unset, so build_request_body leaves the key out instead of
  // sending false.
  return std::nullopt;
}

std::uint32_t capped_max_tokens(std::string_view model, std::uint32_t requested) {
  return static_cast<std::uint32_t>(model_catalog::request_max_tokens(model, requested));
}

std::uint64_t estimate_prompt_tokens(const json& body) {
  // A token of the byte-level vocabularies served here stands for about four bytes of prose
  // or code; three leaves room for denser text, and each message gets the few tokens of the
  // template's role markers on top.
  constexpr std::uint64_t kBytesPerToken = 3;
  constexpr std::uint64_t kPerMessage = 8;
  constexpr std::uint64_t kFixed = 64;
  std::uint64_t bytes = 0, count = 0;
  if (auto it = body.find("messages"); it != body.end()) {
    // The serialized form is measured, so keys, quotes and escapes count too. The replace handler
    // is needed because a strict dump throws on invalid UTF-8.
    bytes += it->dump(-1, ' ', false, json::error_handler_t::replace).size();
    if (it->is_array()) count = it->size();
  }
  if (auto it = body.find("tools"); it != body.end())
    bytes += it->dump(-1, ' ', false, json::error_handler_t::replace).size();
  // The division rounds up. The messages [{"content":"hi","role":"user"}] take 32 bytes, so (32 +
  // 2) / 3 = 11, and the estimate is 64 + 8 + 11 = 83.
  return kFixed + count * kPerMessage + (bytes + kBytesPerToken - 1) / kBytesPerToken;
}

std::uint32_t fit_to_context(std::uint32_t limit, std::uint64_t context, std::uint64_t prompt) {
  // Has to precede the subtraction, which is unsigned: 4096 - 9000 would wrap to a huge number and
  // leave the limit uncut.
  if (prompt >= context) return 1;
  return static_cast<std::uint32_t>(
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(limit, context - prompt)));
}

std::optional<std::uint32_t> limit_after_refusal(std::uint32_t sent, long status,
                                                 std::string_view body) {
  // Stopping at 1 ends a chain of retries: 3000 leads to 750, 187, 46, 11, 2, 1 and then none.
  if (status != 400 || sent <= 1) return std::nullopt;
  const json parsed = json::parse(body, nullptr, false);
  // The tests go from the outside in. Bad JSON parses to a discarded value, which is no object;
  // operator[] on a const object needs the key to exist; value() throws on anything but an object.
  // With the null default a missing code compares unequal.
  if (!parsed.is_object() || !parsed.contains("error") || !parsed["error"].is_object() ||
      parsed["error"].value("code", json()) != "context_length_exceeded")
    return std::nullopt;
  // The estimate fell short of the true prompt: a quarter each time reaches a limit that fits
  // in a few tries whenever one does.
  return std::max<std::uint32_t>(1, sent / 4);
}

json build_request_body(const std::string& model, json messages, std::uint32_t max_tokens,
                        json tools, std::optional<std::string> session_id,
                        const ToolChoice& choice) {
  const SamplingConfig s = provider::sampling::snapshot();
  json body = json::object();
  body["model"] = model;
  body["messages"] = std::move(messages);
  body["stream"] = true;
  body["max_tokens"] = capped_max_tokens(model, max_tokens);
  body["temperature"] = std::isfinite(s.temperature) ? number(s.temperature) : json(nullptr);
  body["stream_options"] = {{"include_usage", true}};
  sampling::apply(body, s.top_p);
  if (s.repetition_penalty) body["repetition_penalty"] = number(*s.repetition_penalty);
  // Tests presence, not the value, so an explicit false is still sent.
  if (auto thinking = enable_thinking()) body["enable_thinking"] = *thinking;
  session::apply(body, session_id);
  weight::apply(body, model, "mlx");
  // tool_choice goes out only along with tools, so even a choice that requires a call is dropped
  // when the list is empty or not an array.
  if (tools.is_array() && !tools.empty()) {
    body["tools"] = std::move(tools);
    body["tool_choice"] = choice.openai_value();
  }
  return body;
}

}  // namespace request

namespace timeout {

std::uint64_t request_timeout_secs_from(std::optional<std::string_view> text) {
  if (!text) return kDefaultRequestTimeoutSecs;
  std::string_view t = *text;
  // from_chars accepts no leading plus, so one is removed here; a sign that remains, as in "-45",
  // fails the digits check.
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) {
    return kDefaultRequestTimeoutSecs;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return kDefaultRequestTimeoutSecs;
  // A number outside the range gives the default, not the nearest bound: 29 becomes 600, not 30.
  return v >= 30 && v <= 3600 ? v : kDefaultRequestTimeoutSecs;
}

std::uint64_t request_timeout_secs() {
  const auto raw = vesk::util::env::get("VESK_MLX_REQUEST_TIMEOUT_SECS");
  if (!raw || !util::is_valid_utf8(*raw)) return kDefaultRequestTimeoutSecs;
  return request_timeout_secs_from(std::string_view(*raw));
}

}  // namespace timeout
}  // namespace vesk::provider::mlx_native
