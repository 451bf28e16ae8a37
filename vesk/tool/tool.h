// The interface every model-callable tool implements, with the verdict and result records
// that the engine passes between the steps of one call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vesk::tool {

// The result of one call, and the only form in which a tool's failure reaches the model.
struct ToolOutput {
  std::string content;
  bool is_error = false;

  static ToolOutput ok(std::string content) { return {std::move(content), false}; }
  static ToolOutput ok(std::string_view content) { return {std::string(content), false}; }
  static ToolOutput ok(const char* content) { return {std::string(content), false}; }
  static ToolOutput err(std::string content) { return {std::move(content), true}; }
  static ToolOutput err(std::string_view content) { return {std::string(content), true}; }
  static ToolOutput err(const char* content) { return {std::string(content), true}; }
  bool operator==(const ToolOutput&) const = default;
};

// The verdict of validate_input; message and code are present exactly when it failed.
struct ValidationResult {
  bool failed = false;
  std::optional<std::string> message;
  std::optional<std::int32_t> code;

  static ValidationResult valid() { return {}; }
  static ValidationResult fail(std::string message, std::int32_t code) {
    return {true, std::move(message), code};
  }
  static ValidationResult fail(std::string_view message, std::int32_t code) {
    return fail(std::string(message), code);
  }
  static ValidationResult fail(const char* message, std::int32_t code) {
    return fail(std::string(message), code);
  }
  bool operator==(const ValidationResult&) const = default;
};

// A tool's own verdict on a call.
struct PermissionDecision {
  struct Allow {
    bool operator==(const Allow&) const = default;
  };
  struct Deny {
    std::string reason;
    bool operator==(const Deny&) const = default;
  };
  struct Ask {
    std::string message;
    std::vector<std::string> suggestions;
    bool operator==(const Ask&) const = default;
  };
  std::variant<Allow, Deny, Ask> value = Allow{};

  static PermissionDecision allow() { return {}; }
  static PermissionDecision deny(std::string reason) { return {Deny{std::move(reason)}}; }
  static PermissionDecision ask(std::string message, std::vector<std::string> suggestions = {}) {
    return {Ask{std::move(message), std::move(suggestions)}};
  }
  bool is_allow() const { return std::holds_alternative<Allow>(value); }
  bool operator==(const PermissionDecision&) const = default;
};

// Operations in the order of the interface's dispatch table. A tool instance is immutable once
// built, so one instance may serve concurrent calls. The last three operations may block on
// I/O: they run on the calling task, and `call` gets the turn's stop token so that an
// abandoned turn (interrupt, time limit) does not wait for a slow tool; a tool that stops early
// still answers with a ToolOutput.
class Tool {
 public:
  virtual ~Tool() = default;

  virtual std::string_view name() const = 0;
  virtual std::string_view description() const = 0;
  virtual std::vector<std::string_view> aliases() const { return {}; }
  virtual std::optional<std::string_view> search_hint() const { return std::nullopt; }
  // Withheld from the offer while the provider sees attached images itself.
  virtual bool redundant_with_native_vision() const { return false; }
  // A tool that answers false can be found but is never offered to the model.
  virtual bool implemented() const { return true; }
  // A fresh JSON-schema object on every call.
  virtual nlohmann::json input_schema() const = 0;
  virtual std::optional<nlohmann::json> output_schema() const { return std::nullopt; }
  virtual bool is_concurrency_safe() const { return false; }
  virtual bool should_defer() const { return false; }
  virtual bool requires_user_interaction() const { return false; }
  virtual ValidationResult validate_input(const nlohmann::json& input) const {
    (void)input;
    return ValidationResult::valid();
  }
  virtual PermissionDecision check_permissions(const nlohmann::json& input) const {
    (void)input;
    return PermissionDecision::allow();
  }
  virtual ToolOutput call(nlohmann::json input, const std::filesystem::path& cwd,
                          std::stop_token stop) const = 0;
};

}  // namespace vesk::tool
