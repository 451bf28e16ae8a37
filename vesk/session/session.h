// The conversation in memory: its messages and the metadata the engine reads and writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vesk/provider/wire.h"

namespace vesk::session {

// One tool call of an assistant message.
struct ToolCallRecord {
  std::string id;
  std::string name;
  nlohmann::json input;
  bool operator==(const ToolCallRecord&) const = default;
};

// The result of one tool call, answered in the next user message.
struct ToolResultRecord {
  std::string tool_use_id;
  std::string content;
  bool is_error = false;
  bool operator==(const ToolResultRecord&) const = default;
};

// One line of the session's message log: who spoke and what.
struct LogLine {
  std::string role;
  std::string text;
};

class Session {
 public:
  Session(std::string id, std::filesystem::path workdir)
      : id_(std::move(id)), workdir_(std::move(workdir)) {}

  const std::string& id() const { return id_; }
  const std::filesystem::path& workdir() const { return workdir_; }
  const std::optional<std::string>& title() const { return title_; }
  const std::vector<provider::ApiMessage>& messages() const { return messages_; }
  std::vector<provider::ApiMessage>& messages_mut() { return messages_; }
  const std::vector<LogLine>& message_log() const { return log_; }

  // Token counts of the last model request (0 before the first).
  std::uint64_t last_input_tokens = 0;
  std::uint64_t last_output_tokens = 0;

  // The provider id and model the session runs with, as its metadata records them.
  void stamp_provider_model(std::string provider, std::string model) {
    provider_ = std::move(provider);
    model_ = std::move(model);
  }
  const std::optional<std::string>& provider() const { return provider_; }
  const std::optional<std::string>& model() const { return model_; }

  // Titles an untitled session from the text, logs it, then appends one user text message.
  void push_user(std::string text);
  // One assistant message: signed thinking blocks first (they must lead the message that made
  // the calls), a text block when the text is not empty, then one tool-use block per call.
  // Appends nothing when there is neither text nor a call.
  void push_assistant(std::string text, std::span<const ToolCallRecord> calls,
                      std::span<const provider::ContentBlock::Thinking> thinking = {});
  // One user message of tool-result blocks in list order; nothing for an empty list.
  void push_tool_results(std::span<const ToolResultRecord> results);

 private:
  std::string id_;
  std::filesystem::path workdir_;
  std::optional<std::string> title_;
  std::vector<provider::ApiMessage> messages_;
  std::vector<LogLine> log_;
  std::optional<std::string> provider_;
  std::optional<std::string> model_;
};

}  // namespace vesk::session
