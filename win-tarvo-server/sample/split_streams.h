// The reasoning and tool-call tags shared by the decoding paths, and the splitter that cuts a
// finished output into reasoning, answer and tool-call spans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quon {

namespace split_detail {
inline const std::string THINK_OPEN = "<think>";
inline const std::string THINK_CLOSE = "</think>";
inline const std::string TOOL_OPEN = "<tool_call>";
inline const std::string TOOL_CLOSE = "</tool_call>";
}  // namespace split_detail

inline constexpr const char kToolOpener[] = "<tool_call>";
inline constexpr const char kToolCloser[] = "</tool_call>";

struct StreamSpan {
  int32_t kind = 1;  // 0 reasoning, 1 answer, 2 tool call
  std::string text;  // without the surrounding tags

  bool operator==(const StreamSpan&) const = default;
};

// `primed`: the prompt already opened the reasoning block, so the output starts inside it.
std::vector<StreamSpan> split_streams(std::string_view text, bool primed);

namespace split_detail {
// Appends the answer and tool-call spans of text[start..].
void split_answer(std::string_view text, size_t start, std::vector<StreamSpan>& spans);
}  // namespace split_detail

}  // namespace quon
