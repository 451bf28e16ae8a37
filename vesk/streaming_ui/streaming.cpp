// Terminal output of the line-mode display.
#include "vesk/streaming_ui/streaming.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>

namespace vesk::streaming_ui {
namespace {

void out(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

std::string first_line(std::string_view s, std::size_t max) {
  std::string_view line = s.substr(0, s.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > max) line = line.substr(0, max);
  return std::string(line);
}

}  // namespace

std::string call_summary(std::string_view name, const nlohmann::json& input) {
  for (const char* key : {"command", "path", "file_path", "pattern", "url", "query"}) {
    if (input.is_object()) {
      auto it = input.find(key);
      if (it != input.end() && it->is_string()) {
        return fmt::format("{}({})", name, first_line(it->get<std::string>(), 80));
      }
    }
  }
  return std::string(name);
}

StreamingState::StreamingState() : started(std::chrono::steady_clock::now()) {}

void StreamingState::show_thinking_spinner() {
  if (ui_attached) return;
  static constexpr std::array<std::string_view, 4> kFrames = {"|", "/", "-", "\\"};
  const char* label = reasoning_bytes > 0 ? "Decoding…" : "Waiting…";
  out(fmt::format("\r\x1b[2K{} {}", kFrames[frame_++ % kFrames.size()], label));
  spinner_visible = true;
}

void StreamingState::clear_spinner() {
  if (spinner_visible && !ui_attached) out("\r\x1b[2K");
  spinner_visible = false;
}

void StreamingState::finish_thinking() { thinking_open_ = false; }

void StreamingState::show_tool_call(std::string_view name, const nlohmann::json& input) {
  clear_spinner();
  std::string summary = call_summary(name, input);
  items.push_back({std::string(name), summary, std::nullopt, false});
  if (!ui_attached) out(fmt::format("\n● {}\n", summary));
}

void StreamingState::show_tool_result(std::string_view name, std::string_view output,
                                      bool is_error) {
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (it->name == name && !it->output) {
      it->output = std::string(output);
      it->is_error = is_error;
      break;
    }
  }
  if (!ui_attached) {
    out(fmt::format("  {} {}\n", is_error ? "✗" : "⎿", first_line(output, 60)));
  }
}

void StreamingState::show_tool_group_summary(std::size_t calls) {
  clear_spinner();
  if (!ui_attached) out(fmt::format("\n● {} tool calls\n", calls));
}

}  // namespace vesk::streaming_ui
