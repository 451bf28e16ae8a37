// The 9-row banner at the top of the full-screen session: the logo word in block art, the
// title with the build, the model, the working directory and a usage hint, each centred.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/tui/buffer.h"
#include "vesk/tui/rect.h"
#include "vesk/tui/style.h"

namespace vesk::repl::widgets {

namespace brand::logo_rows {
// Letter → its art rows, parsed from a glyph table text.
std::map<char32_t, std::vector<std::string>> parse_glyphs(std::string_view table);
// The five rows of `word` over `table`: "  " then each letter's row padded to 6 columns,
// joined with two spaces.
std::vector<std::string> logo_rows_of(std::string_view word, std::string_view table);
// The five rows of the brand's logo word over the compiled-in table.
std::vector<std::string> logo_rows();
}  // namespace brand::logo_rows

namespace banner {
namespace compact_path {
// The path with a leading home directory written "~".
std::string compact_path(std::string_view path);
}  // namespace compact_path

namespace palette {
// Five logo rows, the title and the accent.
using BannerPalette = std::array<tui::Color, 7>;
BannerPalette palette(bool dev);
}  // namespace palette

// The build identifier shown after the title.
std::string build_id();
}  // namespace banner

struct BannerWidget {
  std::string model;    // empty: no model line
  std::string workdir;  // empty: no path line

  static BannerWidget make(std::string model, std::string workdir) {
    return BannerWidget{std::move(model), std::move(workdir)};
  }
  void render(tui::Rect area, tui::Buffer& buf) const;
};

}  // namespace vesk::repl::widgets
