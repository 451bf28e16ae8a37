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
  std::string summary;     // "bash(ls)", "write(a.txt)" or a tool name
  std::size_t scroll = 0;  // question rows scrolled past when it is taller than the frame

  // "Allow {}?" in rows of at most `width` columns: a row per line of the summary, each cut
  // by columns into as many rows as it needs. Nothing is left out.
  static std::vector<std::string> question_rows(const std::string& summary, std::uint16_t width);
  // The largest useful `scroll` in a frame of `area`: 0 when the whole question shows.
  static std::size_t max_scroll(const std::string& summary, tui::Rect area);
  void render(tui::Rect area, tui::Buffer& buf) const;

 private:
  struct Geometry {
    tui::Rect box;
    std::vector<std::string> rows;
    std::size_t shown = 0;  // question rows the box has room for
  };
  static Geometry geometry(const std::string& summary, tui::Rect area);
};

struct RewindModalWidget {
  std::vector<std::string> labels;  // in conversation order
  std::size_t selected = 0;

  // The first entry shown in a list of `rows` rows.
  static std::size_t first_shown(std::size_t entries, std::size_t rows, std::size_t selected);
  void render(tui::Rect area, tui::Buffer& buf) const;
};

}  // namespace vesk::repl::widgets
