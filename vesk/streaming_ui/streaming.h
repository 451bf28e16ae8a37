// The line-mode display of one turn: the waiting spinner, tool call and result lines, the
// grouped summary, the completion line, and the turn's kept record for the expand key.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::streaming_ui {

// How the line display writes. `decorated`: colours, the waiting spinner and cursor moves, for a
// terminal. `crlf`: line breaks as "\r\n", which a terminal in raw mode needs; a file or pipe
// gets "\n". The program sets it once at start from what standard output is.
struct OutputStyle {
  bool decorated = true;
  bool crlf = true;
};
OutputStyle output_style();
void set_output_style(OutputStyle style);
// Decorated only for a terminal without NO_COLOR (set and not empty); "\r\n" only for a
// terminal.
OutputStyle detect_output_style(bool stdout_is_terminal, const char* no_color);
// The style for the process's standard output and environment as they are now.
OutputStyle detect_output_style();
// `text` between the SGR sequence `sgr` and a reset, or the bare text when undecorated.
std::string styled(std::string_view sgr, std::string_view text);
// "\r\n" or "\n", as the style says.
std::string_view line_break();

// One tool result of a turn as the line display shows it.
struct ToolCallDisplay {
  std::string name;
  std::string summary;
  std::optional<std::string> output;
  bool is_error = false;
  // The command of a shell call; the reprints name it.
  std::string command;

  static ToolCallDisplay from_output(std::string_view name, std::string_view output, bool is_error);
  // Output lines minus one; 0 for an empty output.
  std::size_t hidden_line_count() const;
};

// The line of one tool call: its name and the summary of its input.
struct ToolCallSummaryLine {
  std::string name;
  std::string summary;
  static ToolCallSummaryLine make(std::string_view name, const nlohmann::json& input);
  void render() const;
};

// Per-turn printing state. `ui_attached` is the silent switch: while a full-screen interface
// shows the turn nothing is printed, but results are still recorded in `items`.
class StreamingState {
 public:
  StreamingState();

  void show_thinking_spinner();
  void clear_spinner();
  // The completion line with timing and token statistics.
  void finish_thinking();
  void show_tool_call(std::string_view name, const nlohmann::json& input);
  // `command`: the command of a shell call, kept for the reprints.
  void show_tool_result(std::string_view name, std::string_view output, bool is_error,
                        std::string_view command = {});
  // The grouped summary of the last `calls` tool calls shown.
  void show_tool_group_summary(std::size_t calls);

  std::chrono::steady_clock::time_point started;
  bool ui_attached = false;
  std::vector<ToolCallDisplay> items;  // results in arrival order
  std::uint64_t last_input_tokens = 0;
  std::uint64_t last_output_tokens = 0;
  std::uint64_t reasoning_bytes = 0;  // shown as "tokens", counted in bytes
  std::optional<std::chrono::steady_clock::time_point> first_text_at;
  bool text_started = false;
  bool spinner_visible = false;

 private:
  std::size_t frame_ = 0;
  std::vector<std::string> call_names_;  // names of the calls shown, for the group summary
};

struct TurnDisplay {
  std::vector<ToolCallDisplay> items;
  std::string turn_text;
  std::string footer;
  bool expanded = false;

  void reprint() const;
  void toggle_expand();
};

void render_expanded(const TurnDisplay& display);

// "{}s", "{}m {}s" or "{}m".
std::string format_duration(std::uint64_t secs);
std::string tool_call_summary(std::string_view name, const nlohmann::json& input);
std::optional<std::string> first_kv(const nlohmann::json& input);
std::string group_tool_calls(const std::vector<std::string>& names);
// A path under HOME (a plain prefix test) as "~" and the rest.
std::string abbreviate_path(std::string_view path);
std::string rnl(std::string_view text);
// The per-tool summary of a result's output lines.
std::string make_result_summary(std::string_view name, const std::vector<std::string>& lines);
// The output cut at "\n", a "\r" before it dropped, no final empty line.
std::vector<std::string> output_lines(std::string_view output);

// Kept for callers that name a call as "name(summary)".
std::string call_summary(std::string_view name, const nlohmann::json& input);

}  // namespace vesk::streaming_ui
