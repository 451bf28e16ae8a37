// Text forms of stream events.
#include "vesk/provider/event.h"

#include <fmt/format.h>

namespace vesk::provider {

// Renders one stream event as text by visiting its variant and choosing a format for the held type
// at compile time.
std::string describe(const Event& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Event::TextDelta>) {
          // The debug format quotes and escapes the text, so a newline in it does not break the
          // line.
          return fmt::format("text({:?})", v.text);
        } else if constexpr (std::is_same_v<V, Event::ThinkingDelta>) {
          return fmt::format("thinking({:?})", v.text);
        } else if constexpr (std::is_same_v<V, Event::ToolCall>) {
          // By default dump throws on invalid UTF-8; the replace handler substitutes such bytes,
          // so odd arguments can still be printed.
          return fmt::format(
              "tool_call({}, {}, {})", v.id, v.name,
              v.input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        } else if constexpr (std::is_same_v<V, Event::Usage>) {
          return fmt::format("usage(in={}, out={}, cache_read={}, cache_write={}, reasoning={})",
                             v.input_tokens, v.output_tokens, v.cache_read_tokens,
                             v.cache_write_tokens, v.reasoning_tokens);
        } else if constexpr (std::is_same_v<V, Event::Done>) {
          return fmt::format("done({})", v.stop_reason);
        } else {
          // The one type left here is ThinkingBlock. Its sizes are printed, not its contents.
          return fmt::format("thinking_block({} bytes, signature {} bytes)", v.thinking.size(),
                             v.signature.size());
        }
      },
      e.value);
}

}  // namespace vesk::provider
