// The process-wide tool choice and output format that request builders read, with their text
// syntax and their OpenAI and Anthropic dialects.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vesk::provider {

struct ToolChoice {
  struct None {
    bool operator==(const None&) const = default;
  };
  struct Auto {
    bool operator==(const Auto&) const = default;
  };
  struct Required {
    bool operator==(const Required&) const = default;
  };
  struct Tool {
    std::string name;
    bool operator==(const Tool&) const = default;
  };
  std::variant<None, Auto, Required, Tool> value = Auto{};

  bool operator==(const ToolChoice&) const = default;
  // The chat-completions "tool_choice" value.
  nlohmann::json openai_value() const;
  // The Messages API "tool_choice" object.
  nlohmann::json anthropic_value() const;
};

struct OutputFormat {
  struct Text {
    bool operator==(const Text&) const = default;
  };
  struct Json {
    bool operator==(const Json&) const = default;
  };
  struct Schema {
    nlohmann::json schema;
    bool operator==(const Schema&) const = default;
  };
  std::variant<Text, Json, Schema> value = Text{};

  bool operator==(const OutputFormat&) const = default;
  bool is_text() const { return std::holds_alternative<Text>(value); }
  // The OpenAI "response_format" object; none for free text.
  std::optional<nlohmann::json> openai_response_format() const;
};

namespace tool_choice {
ToolChoice get();
void set(ToolChoice choice);
// While alive, `get` on this thread answers `choice`: an override for the requests one engine
// renders itself, which leaves the process-wide setting and other threads' requests alone.
class RequestScope {
 public:
  explicit RequestScope(ToolChoice choice);
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  std::optional<ToolChoice> previous_;
};
std::expected<ToolChoice, std::string> parse(std::string_view text);
}  // namespace tool_choice

namespace output_format {
OutputFormat get();
void set(OutputFormat format);
std::expected<OutputFormat, std::string> parse(std::string_view text);
}  // namespace output_format

}  // namespace vesk::provider
