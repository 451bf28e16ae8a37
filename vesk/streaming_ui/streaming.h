// The line-mode display of one turn: the waiting spinner, tool call and result lines, and the
// turn's kept record for the expand key.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::streaming_ui {

// One tool call of a round as the transcript shows it.
struct ToolCallDisplay {
  std::string name;
  std::string summary;
  std::optional<std::string> output;
  bool is_error = false;
};

class StreamingState {
 public:
  StreamingState();

  // Redraws the waiting line; nothing while a UI is attached.
  void show_thinking_spinner();
  // Clears a visible spinner line (when no UI is attached) and marks it gone.
  void clear_spinner();
  void finish_thinking();
  void show_tool_call(std::string_view name, const nlohmann::json& input);
  void show_tool_result(std::string_view name, std::string_view output, bool is_error);
  void show_tool_group_summary(std::size_t calls);

  std::chrono::steady_clock::time_point started;
  bool ui_attached = false;
  std::vector<ToolCallDisplay> items;
  std::uint64_t last_input_tokens = 0;
  std::uint64_t last_output_tokens = 0;
  std::uint64_t reasoning_bytes = 0;
  std::optional<std::chrono::steady_clock::time_point> first_text_at;
  bool text_started = false;
  bool spinner_visible = false;

 private:
  std::size_t frame_ = 0;
  bool thinking_open_ = false;
};

struct TurnDisplay {
  std::vector<ToolCallDisplay> items;
  std::string turn_text;
  std::string footer;
  bool expanded = false;
};

// One line describing a call: the tool name and its identifying argument.
std::string call_summary(std::string_view name, const nlohmann::json& input);

}  // namespace vesk::streaming_ui
