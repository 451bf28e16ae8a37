// The capability table; see caps.h.
#include "vesk/model_catalog/caps/caps.h"

#include "vesk/model_catalog/catalog.h"
#include "vesk/tui/measure.h"

namespace vesk::model_catalog::caps {
namespace {
// Renders the model catalogue as one string for a terminal. caps_table walks the list from
// catalog(), turns each entry's flags and context window into short symbols, and fits the texts
// with truncate, or with cell where columns must line up. Widths are terminal columns measured by
// the tui helpers, not bytes, so wide and combining characters count as they are drawn. Nothing is
// stored between calls.
constexpr std::string_view kHeader =
    "── Models (✓ keyed · local ? no key)  I=image T=tool R=reason ──";
constexpr std::string_view kDot = "·";
constexpr std::string_view kEllipsis = "…";

// In the cut, controls take no column and other ASCII one, whatever the width tables say.
std::size_t cut_width(char32_t cp) {
  if (cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f)) return 0;
  if (cp < 0x80) return 1;
  const int w = tui::char_width(cp);
  return w < 0 ? 0 : static_cast<std::size_t>(w);
}

std::string_view marker(const ModelEntry& e) {
  // Local wins over availability: a local entry shows the dot even when `available` is false.
  if (e.local) return kDot;
  return e.available ? "✓" : "?";
}

std::string context(const ModelEntry& e) {
  return e.ctx_window == 0 ? std::string("-") : std::to_string(e.ctx_window);
}
}  // namespace

namespace format {
namespace truncate {
std::string truncate(std::string_view text, std::size_t max) {
  if (tui::display_width(text) <= max) return std::string(text);
  std::size_t used = 0, i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    const std::size_t w = cut_width(tui::next_char(text, next));
    // The extra 1 keeps a column for the ellipsis: "abcd" at 3 takes a and b, then c would need
    // 2+1+1 = 4, giving "ab…". Zero-width characters never trip this once their base fits, so
    // accents stay attached.
    if (used + w + 1 > max) break;
    used += w;
    i = next;
  }
  return std::string(text.substr(0, i)) + std::string(kEllipsis);
}
}  // namespace truncate

namespace cell {
std::string cell(std::string_view text, std::size_t width) {
  std::string out = truncate::truncate(text, width);
  const std::size_t shown = tui::display_width(out);
  // A wide character that did not fit leaves a gap: "漢字ab" at 4 becomes "漢…", 3 columns, plus one
  // space. The test also stops the subtraction from wrapping at width 0, where the ellipsis alone
  // is wider.
  if (shown < width) out.append(width - shown, ' ');
  return out;
}
}  // namespace cell

namespace header {
std::string header(std::size_t width) {
  return truncate::truncate(kHeader, width == 0 ? 1 : width);
}
}  // namespace header

namespace caps {
std::string caps(const ModelEntry& e) {
  std::string out;
  out += e.supports_images ? "I" : kDot;
  out += ' ';
  out += e.supports_tools ? "T" : kDot;
  out += ' ';
  out += e.supports_reasoning ? "R" : kDot;
  return out;
}
}  // namespace caps
}  // namespace format

std::string caps_table(std::size_t width) {
  using format::cell::cell;
  using format::truncate::truncate;
  const std::size_t w = width == 0 ? 1 : width;
  std::string out = truncate(kHeader, w) + "\n";
  for (const ModelEntry& e : catalog()) {
    const std::string ctx = context(e), symbols = format::caps::caps(e);
    std::string row;
    // The fixed parts take 1+1+1+12+1+7+2+5 = 30 columns, so the name gets w - 30 and the row is
    // exactly w wide; at 56 the name has 26. Changing any cell width means changing the 30 as
    // well.
    if (width >= 56) {
      row = std::string(marker(e)) + " " + cell(e.display_name, w - 30) + " " +
            cell(e.provider, 12) + " " + cell(ctx, 7) + "  " + symbols;
    } else {
      row = truncate(std::string(marker(e)) + " " + e.display_name, w) + "\n" +
            truncate("  " + e.provider + " · ctx " + ctx + " · " + symbols, w);
    }
    out += row + "\n";
  }
  return out;
}

}  // namespace vesk::model_catalog::caps
