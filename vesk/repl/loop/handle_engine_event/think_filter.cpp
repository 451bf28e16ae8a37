// Removes reasoning written inline between think tags, across chunks.
#include "vesk/repl/loop/handle_engine_event/handle_engine_event.h"

namespace vesk::repl::think_filter {
namespace {

// Strips a think section from text that arrives in chunks. The caller keeps buffer and in_think
// between calls: while the section is open its text collects in buffer, and once the closing tag
// arrives the text after it is returned without leading line feeds.
constexpr std::string_view kOpen = "<think>";
constexpr std::string_view kClose = "</think>";

std::string_view skip_line_feeds(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  return s;
}

}  // namespace

std::string filter_think(std::string& buffer, bool& in_think, std::string_view chunk) {
  std::string combined = std::move(buffer);
  buffer.clear();
  combined.append(chunk);
  const std::string_view all(combined);
  if (in_think) {
    const auto close = all.find(kClose);
    if (close == std::string_view::npos) {
      // Keeping everything lets a closing tag split as "</th" and "ink>" be found once the next
      // chunk is joined on.
      buffer = std::move(combined);
      return {};
    }
    in_think = false;
    return std::string(skip_line_feeds(all.substr(close + kClose.size())));
  }
  const auto open = all.find(kOpen);
  if (open == std::string_view::npos) return combined;
  std::string visible(all.substr(0, open));
  const std::string_view inside = all.substr(open + kOpen.size());
  const auto close = inside.find(kClose);
  if (close == std::string_view::npos) {
    in_think = true;
    buffer.assign(inside);
    return visible;
  }
  visible.append(skip_line_feeds(inside.substr(close + kClose.size())));
  return visible;
}

}  // namespace vesk::repl::think_filter
