// The two small modal overlays drawn over the whole frame: the permission question for a tool
// call and the list of earlier prompts to rewind to. Fixed named colours, no theme roles.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "vesk/tui/buffer.h"
#include "vesk/tui/rect.h"

namespace vesk::repl::widgets {

// The centred box of `width` × `height` inside `area`, clipped to it.
tui::Rect centred_box(tui::Rect area, std::uint16_t width, std::uint16_t height);

struct PermissionDialogWidget {
  std::string summary;  // "bash(ls)", "write(a.txt)" or a tool name

  // "Allow {}?" with the summary cut to fit a box `box_width` wide.
  static std::string question(const std::string& summary, std::uint16_t box_width);
  void render(tui::Rect area, tui::Buffer& buf) const;
};

struct RewindModalWidget {
  std::vector<std::string> labels;  // in conversation order
  std::size_t selected = 0;

  // The first entry shown in a list of `rows` rows.
  static std::size_t first_shown(std::size_t entries, std::size_t rows, std::size_t selected);
  void render(tui::Rect area, tui::Buffer& buf) const;
};

}  // namespace vesk::repl::widgets
