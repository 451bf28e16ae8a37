// The provider picker, the folder modal, the command palette modal and the palette popup.
#include <cstdlib>

#include "vesk/model_files/roots/roots.h"
#include "vesk/repl/commands/palette.h"
#include "vesk/repl/rendering/theme.h"
#include "vesk/repl/widgets/brand/brand.h"
#include "vesk/repl/widgets/modals.h"
#include "vesk/repl/widgets/pickers/pickers.h"
#include "vesk/tui/block.h"
#include "vesk/tui/clear.h"
#include "vesk/tui/layout.h"
#include "vesk/tui/measure.h"
#include "vesk/util/platform.h"

namespace vesk::repl::widgets::pickers {

namespace {
using tui::Color;
using tui::Modifier;
using tui::Style;

// Arithmetic on `std::uint16_t` runs in int, and a negative result would wrap once narrowed: 3 − 4
// would come back as 65535. The size limits taken from small areas rely on the 0 given here
// instead.
std::uint16_t sat_sub(std::uint16_t a, std::uint16_t b) { return a > b ? a - b : 0; }
// `from` and `n` count characters, not bytes, so a multi-byte character such as "é" or "…" is
// never cut in half. The folder modal asks for ranges that reach past the end of the text and
// expects just the characters that exist, or an empty string.
std::string take_chars(std::string_view s, std::size_t from, std::size_t n) {
  const std::size_t a = tui::byte_offset_of_char(s, from);
  const std::size_t b = tui::byte_offset_of_char(s, from + n);
  return std::string(s.substr(a, b - a));
}
// `col` is relative to `area`, while `y` is an absolute buffer row. Positions outside the area are
// dropped without drawing, so callers may pass rows of a split that came out with no height.
void put(tui::Buffer& buf, tui::Rect area, std::uint16_t y, std::size_t col, std::string_view text,
         Style style) {
  if (col >= area.width || y < area.y || y >= area.y + area.height) return;
  // The width limit is what remains to the right of `col`; the check above keeps this subtraction
  // from wrapping.
  buf.set_string(std::uint16_t(area.x + col), y, text, style, area.width - col);
}
// Needed for symbols such as "─", which take several bytes in UTF-8; the fill constructor of
// std::string repeats a single char only.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}
// The box of `w` × `h` centred in `area`, its offsets rounded down.
tui::Rect centre(tui::Rect area, std::uint16_t w, std::uint16_t h) {
  // The size is cut to the area before the offsets are computed, so neither subtraction below can
  // go negative. A width of 60 in 80 columns gives an offset of 10.
  w = std::min(w, area.width);
  h = std::min(h, area.height);
  return tui::Rect{std::uint16_t(area.x + (area.width - w) / 2),
                   std::uint16_t(area.y + (area.height - h) / 2), w, h};
}
// Spaces between a name and its description. Names of up to `limit` characters bring the
// description to column 22 ("/a" gets 20 spaces); longer ones get a fixed gap of 2. `limit` must
// not exceed 22, or 22 − n could wrap.
std::size_t pad_after(std::string_view name, std::size_t limit) {
  const std::size_t n = tui::char_count(name);
  return n <= limit ? 22 - n : 2;
}
}  // namespace

// --- provider picker ---
namespace provider_picker {
// Group headers ignore `selected` and `current`. For an entry, the tick depends on `id` matching
// `current`, not on the display name.
tui::Line item_line(const ProviderPickerItem& item, bool selected, const std::string& current) {
  if (auto* g = std::get_if<ProviderPickerItem::GroupHeader>(&item.value)) {
    const Style dg = tui::fg(Color::DarkGray);
    return tui::Line(std::vector<tui::Span>{
        {"─", dg},
        {" " + g->label + " ", tui::fg(Color::Cyan).add_modifier(Modifier::Bold)},
        {"─", dg}});
  }
  const auto& e = std::get<ProviderPickerItem::ProviderEntry>(item.value);
  const Style st =
      selected ? tui::fg(Color::White).add_modifier(Modifier::Bold) : tui::fg(Color::Gray);
  // Both prefixes are two columns wide, so a name does not shift when the selection reaches it.
  std::vector<tui::Span> spans{{selected ? "► " : "  ", st}, {e.display_name, st}};
  if (e.id == current) spans.push_back({" ✓", tui::fg(Color::Green)});
  return tui::Line(std::move(spans));
}
}  // namespace provider_picker

// Clears the whole area, not just the box as the other modals do. The box leaves 4 columns and 4
// rows free and stops at 60 × 20: an area of 60 × 12 gives a box of 56 × 8.
void ProviderPickerWidget::render(tui::Rect area, tui::Buffer& buf) const {
  tui::Clear{}.render(area, buf);
  const tui::Rect box = centre(area, std::min<std::uint16_t>(sat_sub(area.width, 4), 60),
                               std::min<std::uint16_t>(sat_sub(area.height, 4), 20));
  // Below 2 × 2 there is no room for a border, and `box.width - 2` further down would wrap.
  if (box.width < 2 || box.height < 2) return;
  tui::Block block =
      tui::Block().with_borders(tui::Borders::All).with_border_style(tui::fg(Color::Cyan));
  block.render(box, buf);
  {
    // The title goes over the top border, so it must be written after the block. With a box 56
    // wide, room is 54 and the 15 characters start 19 columns after the corner. A title wider than
    // the room starts at the left and is cut before the right corner.
    const std::string title = "Select Provider";
    const std::uint16_t room = box.width - 2;
    const std::size_t tw = tui::char_count(title);
    const std::uint16_t tx = std::uint16_t(box.x + 1 + (tw < room ? (room - tw) / 2 : 0));
    buf.set_string(tx, box.y, title, Style{}, box.x + 1 + room - tx);
  }
  const tui::Rect inner = block.inner(box);
  if (inner.empty()) return;
  const Style gray = tui::fg(Color::Gray);
  tui::Line hints(std::vector<tui::Span>{
      {"↑↓", gray}, {" navigate  "}, {"Enter", gray}, {" select  "}, {"Esc", gray}, {" cancel"}});
  const std::size_t hw = tui::char_count(hints.text());
  const std::uint16_t hx = std::uint16_t(inner.x + (hw < inner.width ? (inner.width - hw) / 2 : 0));
  buf.set_line(hx, inner.y, hints, inner.right() - hx);
  for (std::uint16_t line = 1; line < inner.height; ++line) {
    const std::size_t i = state.selected + line - 1;
    // Also ends the loop at once for an empty list, leaving the frame and the hints.
    if (i >= state.items.size()) break;
    buf.set_line(inner.x, std::uint16_t(inner.y + line),
                 provider_picker::item_line(state.items[i], i == state.selected, state.current),
                 inner.width);
  }
}

// --- folder modal ---
namespace folder_modal {
tui::Rect centered(std::uint16_t wp, std::uint16_t hp, tui::Rect area) {
  using tui::Constraint;
  // The halves use integer division, so an odd percentage leaves 1 % unassigned: 55 gives 22 + 55
  // + 22. The middle band of this split is then divided across.
  const auto v = tui::split(area, tui::Direction::Vertical,
                            {Constraint::percentage((100 - hp) / 2), Constraint::percentage(hp),
                             Constraint::percentage((100 - hp) / 2)});
  const auto h = tui::split(v[1], tui::Direction::Horizontal,
                            {Constraint::percentage((100 - wp) / 2), Constraint::percentage(wp),
                             Constraint::percentage((100 - wp) / 2)});
  return h[1];
}

std::string shorten(std::string_view path, std::size_t max) {
  std::string s(path);
  if (auto home = platform::home_dir()) {
    const std::string h = home->string();
    if (!h.empty() && s.starts_with(h)) s = "~" + s.substr(h.size());
  }
  // Counted after the home directory is replaced, so a path that fits thanks to "~" is not cut.
  const std::size_t n = tui::char_count(s);
  if (n <= max) return s;
  // Must come before `max - 1`, which would wrap for 0.
  if (max == 0) return {};
  // Keeps the end of the path, where the folder's own name is. The ellipsis uses one of the `max`
  // characters: for 17 characters and a `max` of 8, the text resumes at character 10 and 7
  // characters follow "…".
  return "…" + take_chars(s, n - (max - 1), max - 1);
}
}  // namespace folder_modal

void FolderModalWidget::render(tui::Rect area, tui::Buffer& buf) const {
  const tui::Rect box = folder_modal::centered(50, 60, area);
  if (box.width < 2 || box.height < 2) return;
  tui::Clear{}.render(box, buf);
  const Color frame = Color::rgb(100, 100, 100);
  tui::Block block =
      tui::Block()
          .with_borders(tui::Borders::All)
          .with_border_style(tui::fg(frame))
          .with_title(tui::Line(tui::Span(" Model search folders ",
                                          tui::fg(Color::White).add_modifier(Modifier::Bold))));
  block.render(box, buf);
  const tui::Rect inner = block.inner(box);
  if (inner.empty()) return;
  using tui::Constraint;
  // From top to bottom: folder list, status, rule, label, input field, key hints. The five single
  // lines are fixed and the list takes the rest, so an inner height of 10 leaves 5 folders
  // visible.
  const auto p = tui::split(inner, tui::Direction::Vertical,
                            {Constraint::min(3), Constraint::length(1), Constraint::length(1),
                             Constraint::length(1), Constraint::length(1), Constraint::length(1)});
  const Color grey = Color::rgb(140, 140, 140);
  const Color key = Color::rgb(120, 160, 210);
  // Folder list; it does not scroll.
  const auto roots = model_catalog::roots::file().roots;
  if (roots.empty()) {
    put(buf, p[0], p[0].y, 2, "No folders configured — type a path below", tui::fg(grey));
  } else {
    // Three columns go to the marker and two stay free at the right. Below 5 columns the room is 0
    // and `shorten` returns an empty string.
    const std::size_t room = p[0].width >= 5 ? p[0].width - 5 : 0;
    for (std::size_t i = 0; i < roots.size() && i < p[0].height; ++i) {
      const std::uint16_t y = std::uint16_t(p[0].y + i);
      const bool sel = i == state.selected;
      Style st;
      if (sel) st.set_bg(Color::rgb(50, 100, 180));
      // Paints the full row first so that the selection's background reaches the right edge;
      // marker and path are then written over it.
      put(buf, p[0], y, 0, std::string(p[0].width, ' '), st);
      // A disabled folder stays grey even when selected; only its background then shows the
      // selection.
      if (!roots[i].enabled) {
        st.set_fg(grey);
      } else if (sel) {
        st.set_fg(Color::White);
      }
      put(buf, p[0], y, 0, roots[i].enabled ? " ▸ " : " ⦸ ", st);
      put(buf, p[0], y, 3, folder_modal::shorten(roots[i].path, room), st);
    }
  }
  if (!state.status.empty())
    put(buf, p[1], p[1].y, 0, state.status, tui::fg(Color::rgb(180, 180, 80)));
  put(buf, p[2], p[2].y, 0, repeat("─", p[2].width), tui::fg(frame));
  put(buf, p[3], p[3].y, 1, state.editing ? "Edit path:" : "Add folder:", tui::fg(key));
  // The input field with its own blinking cursor.
  const std::string text = state.input_text();
  const std::size_t chars = tui::char_count(text);
  // Clamped to the text's length so that a cursor beyond it cannot push the window past the end.
  const std::size_t cursor = std::min(state.input.cursor().second, chars);
  if (text.empty()) {
    // The cursor has a cell of its own before the placeholder, which starts one column later and
    // so stays readable while the cursor blinks.
    put(buf, p[4], p[4].y, 1, " ",
        state.cursor_visible ? Style{}.add_modifier(Modifier::Reversed) : Style{});
    put(buf, p[4], p[4].y, 2, "type or paste a path…", tui::fg(frame));
  } else {
    // One column is left free on each side. `back` is how far the cursor may stand from the
    // window's start and still be visible. With w = 10 and the cursor at 25, back is 9 and the
    // window starts at 16, which puts the cursor on the field's last column.
    const std::size_t w = p[4].width >= 2 ? p[4].width - 2 : 0;
    const std::size_t back = w == 0 ? 0 : w - 1;
    const std::size_t start = cursor > back ? cursor - back : 0;
    put(buf, p[4], p[4].y, 1, take_chars(text, start, w), Style{});
    if (state.cursor_visible && w > 0) {
      // The character under the cursor is drawn again in reverse. At the end of the text there is
      // none, and a space stands in so that the cursor still shows.
      std::string under = take_chars(text, cursor, 1);
      if (under.empty()) under = " ";
      put(buf, p[4], p[4].y, 1 + (cursor - start), under, Style{}.add_modifier(Modifier::Reversed));
    }
  }
  const Style k = tui::fg(key);
  const tui::Line hints(std::vector<tui::Span>{{"↑↓", k},
                                               {" nav  "},
                                               {"Enter", k},
                                               {" add  "},
                                               {"e", k},
                                               {" edit  "},
                                               {"d", k},
                                               {" del  "},
                                               {"m", k},
                                               {" mute  "},
                                               {"Esc", k},
                                               {" close"}});
  // Writes to the buffer directly, without the clipping of `put`, hence the check for an empty
  // row.
  if (!p[5].empty()) buf.set_line(p[5].x, p[5].y, hints, p[5].width);
}

// --- command palette ---
namespace palette {
// The command palette's own highlighting, so that the modal and the palette agree.
std::vector<tui::Span> name_spans(std::string_view name, std::string_view query, bool selected) {
  return commands::palette::command_palette::highlight::name_spans(name, query, selected);
}
}  // namespace palette

// `n` entries, `h` rows, `s` selected. Once the selection passes half the height it stays on row h
// / 2: 40 entries, 10 rows and selection 25 start at 20. The start is not pulled back near the
// end, so selection 39 starts at 34 and leaves 4 rows blank.
std::size_t CommandPaletteModal::first_shown(std::size_t n, std::size_t h, std::size_t s) {
  return n > h && s >= h / 2 ? s - h / 2 : 0;
}

// `accent` colours only the background of the selected description. The name's colours come from
// `name_spans`, and the padding between them carries no style.
tui::Line CommandPaletteModal::row(const PaletteEntry& e, std::string_view query, bool selected,
                                   Color accent) {
  std::vector<tui::Span> spans = palette::name_spans(e.name, query, selected);
  const std::size_t n = tui::char_count(e.name);
  // The description starts at column 22 for names of up to 20 characters. At 21 the subtraction
  // would leave a single space, so from there on the gap is fixed at 2.
  spans.emplace_back(std::string(n < 21 ? 22 - n : 2, ' '));
  spans.emplace_back(e.description,
                     selected ? tui::fg(Color::White).set_bg(accent) : tui::fg(Color::Gray));
  return tui::Line(std::move(spans));
}

void CommandPaletteModal::render(tui::Rect area, tui::Buffer& buf) const {
  const std::uint16_t w = std::min<std::uint16_t>(sat_sub(area.width, 4), 64);
  // Each entry needs a row, and 5 more cover two borders, the query, the hint and one spare line:
  // 3 entries give a height of 8. The minimum of 6 may exceed a low area, in which case `centre`
  // cuts it.
  const std::size_t want = std::min<std::size_t>(sat_sub(area.height, 4), entries.size() + 5);
  const std::uint16_t h = std::uint16_t(std::max<std::size_t>(want, 6));
  const tui::Rect box = centre(area, w, h);
  if (box.width < 2 || box.height < 2) return;
  tui::Clear{}.render(box, buf);
  tui::Block block = tui::Block()
                         .with_borders(tui::Borders::All)
                         .with_border_type(tui::BorderType::Rounded)
                         .with_border_style(tui::fg(accent))
                         .with_title(tui::Line(" Command Palette "));
  block.render(box, buf);
  const tui::Rect inner = block.inner(box);
  if (inner.empty()) return;
  buf.set_line(inner.x, inner.y,
               tui::Line(std::vector<tui::Span>{{"> ", tui::fg(Color::DarkGray)},
                                                {query, tui::fg(Color::White)}}),
               inner.width);
  // With a single inner line the hint would land on the query, so it is left out.
  if (inner.height >= 2) {
    const std::string hint = "↑↓ nav  Enter pick  Esc close";
    const std::size_t hw = tui::char_count(hint);
    const std::uint16_t hx =
        std::uint16_t(inner.x + (hw < inner.width ? (inner.width - hw) / 2 : 0));
    buf.set_string(hx, std::uint16_t(inner.bottom() - 1), hint, tui::fg(Color::DarkGray),
                   inner.right() - hx);
  }
  // The query and the hint each take a line off the list; with fewer than two lines no entries are
  // drawn.
  const std::size_t rows = inner.height >= 2 ? inner.height - 2u : 0;
  const std::size_t first = first_shown(entries.size(), rows, selected);
  for (std::size_t r = 0; r < rows && first + r < entries.size(); ++r) {
    buf.set_line(inner.x, std::uint16_t(inner.y + 1 + r),
                 row(entries[first + r], query, first + r == selected, accent), inner.width);
  }
}

// Draws in exactly the area given, with no centring and no `Clear`. Entries that do not fit are
// dropped from the end, and the list does not follow the selection.
void PalettePopupWidget::render(tui::Rect area, tui::Buffer& buf) const {
  if (area.empty() || entries.empty()) return;
  tui::Block block =
      tui::Block().with_borders(tui::Borders::All).with_border_style(tui::fg(Color::DarkGray));
  block.render(area, buf);
  const tui::Rect inner = block.inner(area);
  const Color red = Color::rgb(200, 0, 0);
  for (std::size_t r = 0; r < inner.height && r < entries.size(); ++r) {
    // `selected` may be empty, in which case no row is highlighted; it has to be tested before it
    // is dereferenced.
    const bool sel = selected && *selected == r;
    const CommandMatch& m = entries[r];
    const Style name =
        (sel ? tui::fg(Color::White).set_bg(red) : tui::fg(red)).add_modifier(Modifier::Bold);
    const Style desc = sel ? tui::fg(Color::White).set_bg(red) : tui::fg(Color::rgb(70, 70, 70));
    tui::Line line(std::vector<tui::Span>{
        {m.name, name}, {std::string(pad_after(m.name, 20), ' ')}, {m.description, desc}});
    buf.set_line(inner.x, std::uint16_t(inner.y + r), line, inner.width);
  }
}

}  // namespace vesk::repl::widgets::pickers
