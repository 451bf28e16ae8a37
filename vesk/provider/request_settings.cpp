// Storage, parsing and dialects of the tool choice and output format.
#include "vesk/provider/request_settings.h"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

namespace vesk::provider {

using json = nlohmann::json;

// The last line relies on Tool being the only alternative left, as std::get throws for any other.
// A new alternative needs its own branch here and in anthropic_value.
json ToolChoice::openai_value() const {
  if (std::holds_alternative<None>(value)) return "none";
  if (std::holds_alternative<Auto>(value)) return "auto";
  if (std::holds_alternative<Required>(value)) return "required";
  return json{{"type", "function"}, {"function", {{"name", std::get<Tool>(value).name}}}};
}

// Each form is an object here, even those that are plain strings in the OpenAI dialect, and
// Required is spelled "any".
json ToolChoice::anthropic_value() const {
  if (std::holds_alternative<None>(value)) return json{{"type", "none"}};
  if (std::holds_alternative<Auto>(value)) return json{{"type", "auto"}};
  if (std::holds_alternative<Required>(value)) return json{{"type", "any"}};
  return json{{"type", "tool"}, {"name", std::get<Tool>(value).name}};
}

// No value tells the caller to leave the key out. A schema is sent with the fixed name "response"
// and strict mode on.
std::optional<json> OutputFormat::openai_response_format() const {
  if (std::holds_alternative<Text>(value)) return std::nullopt;
  if (std::holds_alternative<Json>(value)) return json{{"type", "json_object"}};
  return json{
      {"type", "json_schema"},
      {"json_schema",
       {{"name", "response"}, {"strict", true}, {"schema", std::get<Schema>(value).schema}}}};
}

namespace {

// Readers share the lock and only a setter excludes them; the choice and the format have separate
// locks, so they never wait for each other.
std::shared_mutex choice_mutex;
ToolChoice current_choice;
// A choice that one engine sets for the request it is about to render; request bodies are
// rendered on the thread that calls `stream`, so no other engine's request can see it.
thread_local std::optional<ToolChoice> request_choice;
std::shared_mutex format_mutex;
OutputFormat current_format;

// The result points into the caller's text and copies nothing, so it is valid only as long as that
// text.
std::string_view trim(std::string_view s) {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

namespace tool_choice {
ToolChoice get() {
  // The override belongs to this thread, so it is read without the lock and hides the process-wide
  // choice.
  if (request_choice) return *request_choice;
  std::shared_lock lock(choice_mutex);
  return current_choice;
}
// Leaves any override alone: inside a RequestScope, get on this thread keeps answering with the
// scope's choice.
void set(ToolChoice choice) {
  std::unique_lock lock(choice_mutex);
  current_choice = std::move(choice);
}
// Saves the outer override, if there is one, so scopes can nest. With "none" outside and "read"
// inside, get answers read, then none after the inner scope ends, then the process-wide choice.
RequestScope::RequestScope(ToolChoice choice) : previous_(std::move(request_choice)) {
  request_choice = std::move(choice);
}
// Must run on the thread that built the scope, since it writes that thread's variable, and nested
// scopes must end in reverse order.
RequestScope::~RequestScope() { request_choice = std::move(previous_); }
// Keywords are matched exactly, and nearly all other text becomes a tool name: "None" is a tool
// called None. Whether such a tool exists is not checked here.
std::expected<ToolChoice, std::string> parse(std::string_view text) {
  if (text == "none") return ToolChoice{ToolChoice::None{}};
  if (text == "auto") return ToolChoice{ToolChoice::Auto{}};
  if (text == "required" || text == "any") return ToolChoice{ToolChoice::Required{}};
  if (!text.empty() && text.front() != '/') return ToolChoice{ToolChoice::Tool{std::string(text)}};
  return std::unexpected(
      fmt::format("tool choice must be none|auto|required|<tool-name>, got {}", text));
}
}  // namespace tool_choice

namespace output_format {
OutputFormat get() {
  std::shared_lock lock(format_mutex);
  return current_format;
}
void set(OutputFormat format) {
  std::unique_lock lock(format_mutex);
  current_format = std::move(format);
}
std::expected<OutputFormat, std::string> parse(std::string_view raw) {
  std::string_view text = trim(raw);
  if (text == "text") return OutputFormat{OutputFormat::Text{}};
  if (text == "json" || text == "json_object") return OutputFormat{OutputFormat::Json{}};
  if (text.starts_with("schema")) {
    // Drops the six letters of "schema" and takes the rest as JSON. This is a prefix test, so
    // "schemas" is read as the JSON text "s" and gets the JSON error rather than the usage
    // message.
    std::string_view rest = trim(text.substr(6));
    // A bare "schema" falls through to the usage message at the end.
    if (!rest.empty()) {
      try {
        // The parser throws on bad syntax, and the catch turns that into an error value, so
        // callers have one way of failing to handle.
        return OutputFormat{OutputFormat::Schema{json::parse(rest)}};
      } catch (const json::exception& e) {
        return std::unexpected(fmt::format("schema must be valid JSON: {}", e.what()));
      }
    }
  }
  return std::unexpected(
      fmt::format("output format must be text|json|schema <json>, got {}", text));
}
}  // namespace output_format

}  // namespace vesk::provider
