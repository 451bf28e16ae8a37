// A vertical list of one-line items with an optional selection kept in view.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vesk/tui/block.h"
#include "vesk/tui/buffer.h"
#include "vesk/tui/text.h"

namespace vesk::tui {

struct ListItem {
  Line line;
  Style style;
};

struct List {
  std::vector<ListItem> items;
  std::optional<Block> block;
  Style style;
  Style highlight_style;
  std::string highlight_symbol;  // drawn before the selected item; the others get blanks
  std::optional<std::size_t> selected;

  List() = default;
  explicit List(std::vector<ListItem> i) : items(std::move(i)) {}
  List& with_block(Block b) { return block = std::move(b), *this; }
  List& with_style(Style s) { return style = s, *this; }
  List& with_highlight_style(Style s) { return highlight_style = s, *this; }
  List& with_highlight_symbol(std::string s) { return highlight_symbol = std::move(s), *this; }
  List& with_selected(std::optional<std::size_t> s) { return selected = s, *this; }

  // The first item shown in a view of `height` rows: 0, or so that the selected item is the
  // last row when it would fall below the view.
  std::size_t first_visible(std::size_t height) const;
  void render(Rect area, Buffer& buf) const;
};

}  // namespace vesk::tui
