// Request body and tool schema normalisation of the chat-completions client.
#include "vesk/provider/openai_compat.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include "vesk/model_catalog/catalog.h"
#include "vesk/provider/sampling.h"
#include "vesk/util/env_lock.h"

namespace vesk::provider::openai_compat {

using json = nlohmann::json;

namespace {

// Builds the JSON body of a chat-completions request and brings tool schemas into a form without
// references. `validate_tools` runs `normalize_schema` on a copy of each tool's parameters, which
// fills in missing properties and replaces "$ref" entries through `inline_refs_at`. `build_body`
// then combines messages, tools, environment limits and the current sampling, effort and output
// settings, choosing keys by whether the model is a reasoning one. The remaining functions derive
// the request timeout and the authorization value.
json number_or_null(float v) {
  if (!std::isfinite(v)) return nullptr;
  return static_cast<double>(v);
}

// An unsigned decimal with an optional "+"; none for anything else or past `max`.
std::optional<std::uint64_t> parse_unsigned(const char* raw, std::uint64_t max) {
  if (raw == nullptr) return std::nullopt;
  std::string_view s(raw);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Refuses an empty string and a lone "+".
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + d <= max without overflowing. With max 4294967295 and v 429496729, the digit
    // 5 passes, since 4294967290 / 10 is 429496729, while 6 gives 429496728 and is refused. `max`
    // must be at least 9, or the subtraction could wrap.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// References are expanded at most this deep; a deeper chain is a definition that refers to
// itself.
constexpr int kMaxRefDepth = 32;

// `depth` counts followed references, not nesting, so a deeply nested schema does not hit the
// limit. On failure `value` may already be partly rewritten.
Result<void> inline_refs_at(json& value, const json& defs, int depth) {
  if (value.is_array()) {
    for (auto& item : value) {
      if (auto r = inline_refs_at(item, defs, depth); !r) return r;
    }
    return {};
  }
  if (!value.is_object()) return {};
  auto ref = value.find("$ref");
  // A "$ref" that is not a string is treated as an ordinary member, as when a schema has a
  // property of that name.
  if (ref != value.end() && ref->is_string()) {
    std::string target = ref->get<std::string>();
    constexpr std::string_view kPrefix = "#/$defs/";
    if (!target.starts_with(kPrefix)) {
      return fail(Error::provider(fmt::format("unsupported $ref target: {}", target)));
    }
    std::string name = target.substr(kPrefix.size());
    if (!defs.is_object() || !defs.contains(name)) {
      return fail(Error::provider(fmt::format("unresolved $defs entry: {}", name)));
    }
    // Depths 0 to 31 may expand, so 32 references in a row work and the next one fails. This is
    // what ends a definition that contains itself.
    if (depth >= kMaxRefDepth) {
      return fail(Error::provider(fmt::format("recursive $defs entry: {}", name)));
    }
    json copy = defs.at(name);
    if (auto r = inline_refs_at(copy, defs, depth + 1); !r) return r;
    // Replaces the whole object, so keys written beside "$ref" are lost.
    value = std::move(copy);
    return {};
  }
  for (auto& [key, member] : value.items()) {
    if (auto r = inline_refs_at(member, defs, depth); !r) return r;
  }
  return {};
}

}  // namespace

// Compares prefixes after lowering ASCII letters: "GPT-5-mini" matches, while "vendor/o3" does
// not.
bool is_reasoning_model(std::string_view model) {
  if (model.size() < 2) return false;
  std::string m(model);
  for (char& c : m) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return m.starts_with("o1") || m.starts_with("o3") || m.starts_with("o4") ||
         m.starts_with("gpt-5");
}

Result<void> inline_refs(json& value, const json& defs) { return inline_refs_at(value, defs, 0); }

Result<void> normalize_schema(json& schema) {
  if (!schema.is_object()) return {};
  // Only the top level is completed; nested objects without "properties" stay as they are.
  if (schema.value("type", json()) == "object" && !schema.contains("properties")) {
    schema["properties"] = json::object();
  }
  if (schema.contains("$defs")) {
    // A copy is needed because the walk also rewrites the schema's own "$defs" member while
    // looking definitions up. For the same reason a recursive definition fails even if nothing
    // else refers to it.
    json defs = schema["$defs"];
    return inline_refs(schema, defs);
  }
  return {};
}

// The input stays unchanged, and the first schema that fails rejects the whole list. Tools without
// function parameters pass through as they are.
Result<json> validate_tools(const json& tools) {
  json out = json::array();
  for (const auto& tool : tools) {
    json copy = tool;
    if (copy.is_object() && copy.contains("function") && copy["function"].is_object() &&
        copy["function"].contains("parameters")) {
      if (auto r = normalize_schema(copy["function"]["parameters"]); !r) {
        return std::unexpected(r.error());
      }
    }
    out.push_back(std::move(copy));
  }
  return out;
}

json think_apply(json body) {
  const auto v = vesk::util::env::get("VESK_THINK");
  if (v == "1") {
    body["chat_template_kwargs"] = {{"enable_thinking", true}};
  } else if (v == "0") {
    // Any value other than "1" or "0", or none at all, leaves the body untouched.
    body["chat_template_kwargs"] = {{"enable_thinking", false}};
  }
  return body;
}

json build_body(std::string_view model, json messages, json tools, const ToolChoice& choice) {
  // An unset, unreadable or larger than 32-bit value gives the default of 16384. The catalog then
  // has the last word on the limit for this model.
  std::uint64_t limit =
      parse_unsigned(vesk::util::env::get("VESK_MLX_MAX_TOKENS").value_or("").c_str(), 0xffffffffu)
          .value_or(kDefaultMaxTokens);
  limit = model_catalog::request_max_tokens(model, limit);
  SamplingConfig s = sampling::snapshot();
  bool reasoning = is_reasoning_model(model);
  json body = json::object();
  body["model"] = model;
  body["messages"] = std::move(messages);
  body["stream"] = true;
  body["stream_options"] = {{"include_usage", true}};
  if (reasoning) {
    // These models refuse "max_tokens" and any sampling temperature or nucleus setting.
    body["max_completion_tokens"] = limit;
  } else {
    body["max_tokens"] = limit;
    body["temperature"] = number_or_null(s.temperature);
    if (s.top_p) body["top_p"] = number_or_null(*s.top_p);
  }
  if (s.presence_penalty) body["presence_penalty"] = number_or_null(*s.presence_penalty);
  // "tool_choice" is sent only along with tools.
  if (!tools.empty()) {
    body["tools"] = std::move(tools);
    body["tool_choice"] = choice.openai_value();
  }
  if (reasoning) {
    // The local bool `reasoning` does not hide the namespace, because a name before "::" is looked
    // up only among namespaces and types.
    std::string effort = reasoning::effort();
    if (effort == "low" || effort == "medium" || effort == "high") {
      body["reasoning_effort"] = effort;
    } else if (effort == "xhigh" || effort == "max") {
      body["reasoning_effort"] = "high";
    }
  }
  if (auto rf = output_format::get().openai_response_format()) body["response_format"] = *rf;
  return think_apply(std::move(body));
}

std::chrono::seconds request_timeout() {
  auto v = parse_unsigned(vesk::util::env::get("VESK_HTTP_TIMEOUT_SECS").value_or("").c_str(),
                          UINT64_MAX);
  // Caps the value at 9223372036 seconds, the most whose nanosecond count fits in 64 signed bits.
  // Zero is passed on as zero, and the caller has to handle it.
  return std::chrono::seconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(v.value_or(3600), INT64_MAX / 1000000000)));
}

std::optional<std::string> bearer_header(std::string_view key) {
  std::string value = fmt::format("Bearer {}", key);
  for (unsigned char c : value) {
    // Control characters other than tab are refused, so a key with a line feed at its end gives
    // none. The bytes are read as unsigned so that those above 127 do not turn negative and fail
    // the test.
    if ((c < 32 && c != 9) || c == 127) return std::nullopt;
  }
  return value;
}

}  // namespace vesk::provider::openai_compat
