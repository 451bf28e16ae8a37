// The queued preview: messages typed while a turn runs, grouped by tier (pending steer,
// rejected steer, queued follow-up), at most three entries a group.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/tui/text.h"

namespace vesk::repl::widgets::queued_preview {

struct Entry {
  std::string_view text;
  std::uint8_t tier = 2;  // 0 pending steer, 1 rejected steer, 2 queued follow-up
};

namespace entry::entry_lines {
// One entry as one to three rows at width `width`; `suffix` ends its last row.
std::vector<tui::Line> entry_lines(std::string_view text, std::uint16_t width,
                                   std::string_view suffix);
}  // namespace entry::entry_lines

namespace build::build_lines {
std::vector<tui::Line> build_lines(const std::vector<Entry>& items, std::uint16_t width);
}  // namespace build::build_lines

namespace height {
std::size_t height(const std::vector<Entry>& items, std::uint16_t width);
}  // namespace height

}  // namespace vesk::repl::widgets::queued_preview
