// The conversation in memory: its messages and the metadata under which it is saved, listed and
// resumed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// "s-" and the milliseconds since the Unix epoch; never the same twice in one process (a clock
// that has not moved since the last id gives the next number).
std::string new_session_id();

class Session {
 public:
  Session(std::string id, std::filesystem::path workdir)
      : id_(std::move(id)), workdir_(std::move(workdir)) {}
  // A new conversation for `workdir` under a fresh id.
  static Session create(std::filesystem::path workdir);

  const std::string& id() const { return id_; }
  const std::filesystem::path& workdir() const { return workdir_; }
  void set_workdir(std::filesystem::path dir) { workdir_ = std::move(dir); }
  const std::optional<std::string>& title() const { return title_; }
  void set_title(std::optional<std::string> title) { title_ = std::move(title); }
  const std::vector<provider::ApiMessage>& messages() const { return messages_; }
  std::vector<provider::ApiMessage>& messages_mut() { return messages_; }

  std::optional<std::string> tag;
  std::optional<std::string> forked_from;
  std::optional<std::string> branch;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  // Carried from file to file unchanged.
  std::optional<std::string> checkpoint_ref;
  std::optional<std::filesystem::path> compaction_summary_path;
  bool archived = false;
  // Taken before a line-mode prompt for /undo; never stored.
  std::optional<std::vector<provider::ApiMessage>> snapshot;

  // Token counts of the last model request (0 before the first); never stored.
  std::uint64_t last_input_tokens = 0;
  std::uint64_t last_output_tokens = 0;

  // Titles an untitled session from the text, appends the prompt-log line, then appends one
  // user text message (also for an empty text).
  void push_user(std::string text);
  // Titles an untitled session, then appends one user message of the text and the image. No
  // prompt-log line.
  void push_user_image(std::string text, provider::ImageSource image);
  // One assistant message: signed thinking blocks first (they must lead the message that made
  // the calls), a text block when the text is not empty, then one tool-use block per call.
  // Appends nothing when there is neither text nor a call.
  void push_assistant(std::string text, std::span<const ToolCallRecord> calls,
                      std::span<const provider::ContentBlock::Thinking> thinking = {});
  // One user message of tool-result blocks in list order; nothing for an empty list.
  void push_tool_results(std::span<const ToolResultRecord> results);

  // Keeps prompt turns 0..n-1 and what follows them; drops prompt turn n and everything later.
  void truncate_to_prompt_turns(std::size_t n);
  // Drops the oldest min(n, P-1) prompt turns with their replies and puts `summary` as the first
  // block of the message that is then first.
  void truncate_oldest_distilled(std::size_t n, std::string summary);
  void take_snapshot() { snapshot = messages_; }
  // Puts the snapshot back and clears it; false when there is none.
  bool restore_snapshot();

  // User messages, tool-result carriers included.
  std::size_t turns() const;
  // The texts of the last prompt turn joined with " ", empty without one.
  std::string last_user_text() const;
  bool last_user_turn_has_native_image() const;

 private:
  std::string id_;
  std::filesystem::path workdir_;
  std::optional<std::string> title_;
  std::vector<provider::ApiMessage> messages_;
};

// A user message holding at least one text block.
bool is_prompt_turn(const provider::ApiMessage& m);

namespace metadata {
// Line feeds to spaces, trimmed, at most 200 scalar values (then trimmed again and "…").
std::string title_from_text(std::string_view text);
// Sets the title from the prompt when there is none and the prompt gives a non-empty one.
void maybe_set_title_from_prompt(Session& s, std::string_view text);
void stamp_provider_model(Session& s, std::string provider, std::string model);
// The git branch of `dir`'s repository, only when none is recorded yet (a detached head gives
// none).
void stamp_branch(Session& s, const std::filesystem::path& dir);
}  // namespace metadata

namespace log {
// The prompt-log line `{"kind":"user","seq":0,"text":…,"ts":…}` and a line feed.
std::string user_line(std::string_view text, std::uint64_t ts_ms);
// Appends that line to ~/.vesk/logs/<id>.jsonl in one write; the directory is not created and
// every failure is ignored.
void append_user(std::string_view session_id, std::string_view text);
}  // namespace log

}  // namespace vesk::session
