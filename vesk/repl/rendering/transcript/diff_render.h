// A unified diff as numbered, coloured transcript lines under a one-line change summary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vesk/tui/text.h"

namespace vesk::repl::diff {

struct Measure {
  std::uint64_t largest = 1;  // largest line number shown
  std::size_t added = 0;
  std::size_t removed = 0;
};
Measure measure(std::span<const std::string> lines);
// "  └ Added 2 lines, removed 1 line" and the like, dark gray and dim.
tui::Line summary(std::size_t added, std::size_t removed);
// The shown lines (hunk headers, file headers and markers hidden), numbers `width` wide.
std::vector<tui::Line> render_body(std::span<const std::string> lines, std::size_t width);
// One shown line; the counters advance as the line says.
tui::Line render_line(const std::string& line, std::uint64_t& old_no, std::uint64_t& new_no,
                      std::size_t width);
// The summary, then the numbered body.
std::vector<tui::Line> render(std::span<const std::string> lines);

}  // namespace vesk::repl::diff
