// The provider-neutral conversation records (messages, content blocks, images, tool
// definitions) with their JSON form and the TOML form that session files store.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vesk/util/record/record.h"

namespace vesk::provider {

struct ImageSource {
  std::string type;  // "base64" in every image the program builds
  std::string media_type;
  std::string data;
  bool operator==(const ImageSource&) const = default;
};

struct ContentBlock {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    nlohmann::json input;
    bool operator==(const ToolUse&) const = default;
  };
  struct ToolResult {
    std::string tool_use_id;
    std::string content;  // plain text, never a block list
    std::optional<bool> is_error;
    bool operator==(const ToolResult&) const = default;
  };
  struct Image {
    ImageSource source;
    bool operator==(const Image&) const = default;
  };
  // The model's signed reasoning of one assistant message. The Messages API refuses a tool
  // round with thinking on unless the assistant message that made the calls starts with this
  // block, signature intact; every other dialect leaves it out.
  struct Thinking {
    std::string thinking;
    std::string signature;
    bool operator==(const Thinking&) const = default;
  };
  using Value = std::variant<Text, ToolUse, ToolResult, Image, Thinking>;
  Value value;

  ContentBlock() = default;
  template <class V>
  requires std::is_constructible_v<Value, V&&> ContentBlock(V&& v) : value(std::forward<V>(v)) {}

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  bool operator==(const ContentBlock&) const = default;
};

struct ApiMessage {
  std::string role;  // free text: the program writes "user" and "assistant"
  std::vector<ContentBlock> content;

  static ApiMessage user_text(std::string text);
  static ApiMessage user_text(std::string_view text) { return user_text(std::string(text)); }
  static ApiMessage user_text(const char* text) { return user_text(std::string(text)); }
  bool operator==(const ApiMessage&) const = default;
};

struct ToolDef {
  std::string name;
  std::string description;
  nlohmann::json input_schema;
};

// JSON form: objects with sorted keys; an absent `is_error` is left out.
nlohmann::json to_json(const ContentBlock& block);
nlohmann::json to_json(const ApiMessage& message);
nlohmann::json to_json(std::span<const ApiMessage> messages);

// Readers of the JSON form; the error is the reader's text ("missing field `content`").
std::expected<ApiMessage, std::string> message_from_json(const nlohmann::json& value);
std::expected<std::vector<ApiMessage>, std::string> messages_from_json(const nlohmann::json& value);

// The TOML value text of a message list (an inline array of inline tables, keys in field
// order). Fails where TOML cannot hold a tool input ("unsupported unit type" for null,
// "out-of-range value for u64 type" past the signed 64-bit range).
std::expected<std::string, std::string> messages_to_toml_value(
    std::span<const ApiMessage> messages);
// A TOML document holding the list under `key`, and the reader of such a document; reader
// errors carry the key path and the position in the text.
std::expected<std::string, std::string> write_messages_toml(std::string_view key,
                                                            std::span<const ApiMessage> messages);
std::expected<std::vector<ApiMessage>, std::string> read_messages_toml(std::string_view document,
                                                                       std::string_view key);

namespace wire_detail {
bool read_messages(const record::detail::Node& node, std::vector<ApiMessage>& out,
                   record::detail::Ctx& ctx);
}  // namespace wire_detail

}  // namespace vesk::provider

// Lets a record declare `f.field("messages", &SessionFile::messages)`.
namespace vesk::record::detail {
template <>
struct Codec<std::vector<vesk::provider::ApiMessage>> {
  bool read(const Node& n, std::vector<vesk::provider::ApiMessage>& v, Ctx& ctx) const {
    return vesk::provider::wire_detail::read_messages(n, v, ctx);
  }
  bool write(const std::vector<vesk::provider::ApiMessage>& v, TomlItem& out,
             std::string& err) const {
    auto text = vesk::provider::messages_to_toml_value(v);
    if (!text) {
      err = text.error();
      return false;
    }
    out.kind = TomlItem::Kind::value;
    out.value = std::move(*text);
    return true;
  }
};
}  // namespace vesk::record::detail
