// Page layout for the session PDF: styled spans wrapped into lines and placed with rules and
// images on A4 pages, top to bottom.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::present::export_pdf {

inline constexpr float kPageWidth = 595;
inline constexpr float kPageHeight = 842;
inline constexpr float kMargin = 48;
inline constexpr float kColumn = 499;
inline constexpr float kTop = 794;
inline constexpr float kMaxImageHeight = 746;
inline constexpr float kImageGap = 6;

enum Font : std::uint8_t { kRegular = 0, kBold = 1, kMono = 2, kItalic = 3 };

using Colour = std::array<float, 3>;

struct Span {
  std::string text;
  float size = 9.5f;
  Colour colour{0, 0, 0};
  std::uint8_t font = kRegular;
};

struct Page {
  std::string ops;
  std::vector<std::size_t> images;
};

// The text as the body of a PDF literal string in WinAnsiEncoding: "(", ")" and "\" get a
// backslash, printable ASCII and every other character the encoding holds are written as their
// byte, the rest (control characters, tab, CJK, emoji) as "?".
std::string escape(std::string_view text);

class Layout {
 public:
  Layout();

  std::vector<Page> pages;
  float y = kTop;

  Page& page() { return pages.back(); }
  // A new page when something `height` points high no longer fits above the bottom margin.
  void room(float height);
  // Room for `height`, then the space is used.
  void gap(float height);

  // Wraps the paragraph into lines no wider than the text column, as the faces draw them.
  void para(const std::vector<Span>& spans);
  void emit_line(const std::vector<Span>& words, float line_height);
  // Draws image `index` of the export's list, one point per pixel, scaled into the column.
  void image(std::size_t index, std::uint32_t width, std::uint32_t height);
  // The grey rule that opens a message.
  void rule();
};

}  // namespace vesk::present::export_pdf
