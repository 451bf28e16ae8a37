// The suggestion row's labels: "[F1] text" for up to four follow-up prompts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vesk/tui/buffer.h"
#include "vesk/tui/rect.h"

namespace vesk::repl::widgets::suggestions {

// A label of more than 24 characters as its first 23 and "…".
std::string truncate(std::string_view label);
void render_labels(const std::vector<std::string>& texts, tui::Rect area, tui::Buffer& buf);

}  // namespace vesk::repl::widgets::suggestions
