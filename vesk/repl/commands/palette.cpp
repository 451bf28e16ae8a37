// Command palette, completion providers and the line-mode palette.
#include "vesk/repl/commands/palette.h"

#include <fmt/format.h>

#include <algorithm>

#include "vesk/repl/commands/commands.h"
#include "vesk/tui/measure.h"
#include "vesk/util/env_lock.h"
#include "vesk/util/utf8.h"

namespace vesk::repl::commands::palette {

namespace fs = std::filesystem;

namespace {
// Turns partly typed text into suggestions from the registered commands, the skills and the file
// system. The full-screen palette scores each command name and bolds the matching part; the
// composer asks its providers in turn and takes the first non-empty answer; the line-mode palette
// queries a source, lays the rows out under the prompt and writes them as escape sequences. Only
// the line-mode Palette keeps state between calls: what it drew, where, and which row is selected,
// which the next draw needs to erase the old rows. Lowercasing touches ASCII letters alone, so
// byte offsets stay the same.
std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return o;
}

const skills::SkillEntry* skill_named(const skills::SkillRegistry& skills, std::string_view n) {
  return skills.find(n);
}
}  // namespace

// The entries are views, not copies, so they are good only as long as the text behind
// registry::list_commands(). Callers that keep results turn them into strings.
std::vector<Builtin> builtins() {
  std::vector<Builtin> out;
  for (const auto& d : registry::list_commands()) out.push_back({d.name, d.description});
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.name < b.name; });
  return out;
}

// The name is matched exactly, leading slash included. Callers use the nullopt to try a skill of
// that name instead.
std::optional<std::string> describe(std::string_view name) {
  for (const auto& d : registry::list_commands())
    if (d.name == name) return d.description;
  return std::nullopt;
}

namespace command_palette {

// Looks for the query's characters in the name in the same order, with gaps allowed. Both sides
// are decoded by character, not by byte. "/mdl" in "/model" gives 100; "model" in "/mode" runs out
// of name at the "l" and gives 0.
std::uint32_t fuzzy_in_order(std::string_view name, std::string_view query) {
  std::size_t at = 0;
  for (std::size_t q = 0; q < query.size();) {
    const char32_t c = tui::next_char(query, q);
    bool found = false;
    // The position in the name is never reset, so one character of the name can't serve two of the
    // query.
    while (at < name.size()) {
      if (tui::next_char(name, at) == c) {
        found = true;
        break;
      }
    }
    if (!found) return 0;
  }
  return 100;
}

// The first tier that fits decides: equal 1000, prefix 500, substring 200, in-order 100, none 0.
// The slash counts as part of the name, so "model" against "/model" is a substring and scores 200.
// An empty query gives 1, which keeps every command in the list.
std::uint32_t score(std::string_view name, std::string_view query) {
  if (query.empty()) return 1;
  const std::string n = lower(name), q = lower(query);
  if (n == q) return 1000;
  if (n.starts_with(q)) return 500;
  if (n.find(q) != std::string::npos) return 200;
  return fuzzy_in_order(n, q);
}

std::vector<PaletteEntry> candidates(std::string_view query) {
  std::vector<std::pair<std::uint32_t, PaletteEntry>> scored;
  for (const auto& b : builtins()) {
    const std::uint32_t s = score(b.name, query);
    if (s) scored.push_back({s, {std::string(b.name), std::string(b.description)}});
  }
  // The sort must be stable: the input comes ordered by name, and equal scores keep that order.
  // For "/mode" the scores 1000, 500 and 200 give /mode, /model, /why-model.
  std::stable_sort(scored.begin(), scored.end(),
                   [](auto& a, auto& b) { return a.first > b.first; });
  std::vector<PaletteEntry> out;
  for (auto& [s, e] : scored) out.push_back(std::move(e));
  return out;
}

namespace highlight {
std::vector<tui::Span> name_spans(std::string_view name, std::string_view query, bool selected) {
  using tui::Color;
  const Color red = Color::rgb(200, 0, 0);
  const tui::Style plain = selected ? tui::fg(Color::White).set_bg(red) : tui::fg(red);
  const tui::Style bold = tui::Style(plain).add_modifier(tui::Modifier::Bold);
  if (query.empty()) return {tui::Span(std::string(name), bold)};
  // The offset found in the lowered copy is used on the original name, which works because lower()
  // keeps every byte in place. "MOD" in "/model" is found at 1 and gives "/", "mod", "el", with
  // the name's own letter case.
  const std::size_t at = lower(name).find(lower(query));
  // A name that matched only by characters in order has no single stretch to mark, so it stays one
  // plain span.
  if (at == std::string::npos) return {tui::Span(std::string(name), plain)};
  std::vector<tui::Span> out;
  if (at > 0) out.emplace_back(std::string(name.substr(0, at)), plain);
  out.emplace_back(std::string(name.substr(at, query.size())), bold);
  if (at + query.size() < name.size())
    out.emplace_back(std::string(name.substr(at + query.size())), plain);
  return out;
}
}  // namespace highlight

}  // namespace command_palette

namespace completion {

constexpr std::size_t kMax = 6;

// The first entry of a name wins: a skill named like a command already listed neither appears
// twice nor replaces the description.
void push_unique(std::vector<CommandMatch>& list, std::string_view name,
                 std::string_view description) {
  for (const auto& m : list)
    if (m.name == name) return;
  list.push_back({std::string(name), std::string(description)});
}

// Fills up to kMax entries in order of precedence: featured names for a bare "/", then commands by
// name, then skills. Duplicates take no slot, since the limit is checked against the list itself.
std::vector<CommandMatch> matches(std::string_view text, const skills::SkillRegistry& skills) {
  std::vector<CommandMatch> out;
  if (text == "/") {
    for (std::string_view f : {"/help", "/model", "/session", "/skills", "/exit"}) {
      if (out.size() >= kMax) break;
      // A featured name may be a command or a skill; one that is neither is left out.
      if (auto d = describe(f)) {
        push_unique(out, f, *d);
      } else if (const auto* s = skill_named(skills, f.substr(1))) {
        push_unique(out, f, s->description);
      }
    }
  }
  for (const auto& b : builtins()) {
    if (out.size() >= kMax) break;
    if (b.name.starts_with(text)) push_unique(out, b.name, b.description);
  }
  // For a bare "/" the empty prefix would ask for skills without narrowing them, and for an empty
  // text substr(1) would throw.
  if (text.size() > 1) {
    for (const auto* s : skills.prefix_matches(text.substr(1))) {
      if (out.size() >= kMax) break;
      push_unique(out, "/" + s->name, s->description);
    }
  }
  return out;
}

namespace path_util {
// Only a leading "~/" is replaced. When HOME is unset or is not valid UTF-8 the home part is
// empty, so "~/D" becomes "/D".
std::string expand(std::string_view typed) {
  if (!typed.starts_with("~/")) return std::string(typed);
  const auto home_var = vesk::util::env::get("HOME");
  const char* home = home_var ? home_var->c_str() : nullptr;
  std::string h = home ? home : "";
  if (!util::is_valid_utf8(h)) h.clear();
  return fmt::format("{}/{}", h, typed.substr(2));
}
// Yields the directory to list and the beginning an entry's name must have. "./s" gives "." and
// "s"; "./src/" gives itself and an empty prefix, which every entry matches.
std::pair<fs::path, std::string> split(const fs::path& expanded, bool ends_with_slash) {
  if (ends_with_slash) return {expanded, ""};
  return {expanded.parent_path(), expanded.filename().string()};
}
// Keeps the typed directory part with its slash, so a completion for "~/D" still starts with "~/"
// and not with the expanded home.
std::string parent_token(std::string_view typed) {
  const auto at = typed.rfind('/');
  return at == std::string_view::npos ? std::string() : std::string(typed.substr(0, at + 1));
}
}  // namespace path_util

namespace {

class PathProvider : public CompletionProvider {
 public:
  std::vector<CommandMatch> complete(const CompletionContext& cx) override {
    const std::string_view t = cx.text;
    if (!((t.size() >= 2 && (t.starts_with("./") || t.starts_with("~/"))) ||
          (t.size() >= 3 && t.starts_with("../"))))
      return {};
    auto [dir, prefix] = path_util::split(fs::path(path_util::expand(t)), t.ends_with('/'));
    // Relative input is resolved against the context's directory, which need not be the process's
    // own.
    if (!dir.is_absolute()) dir = cx.cwd / dir;
    std::vector<CommandMatch> out;
    std::error_code ec;
    // A directory that can't be opened gives no matches rather than an exception.
    fs::directory_iterator it(dir, ec);
    if (ec) return {};
    const std::string parent = path_util::parent_token(t);
    for (; it != fs::directory_iterator() && out.size() < kMax; it.increment(ec)) {
      if (ec) break;
      const std::string name = util::to_utf8_lossy(it->path().filename().string());
      if (!name.starts_with(prefix)) continue;
      // With an error_code is_directory returns false instead of throwing, so an entry that can't
      // be examined is shown as "file". Links are followed, so a link to a directory is "dir".
      std::error_code ec2;
      out.push_back({parent + name, fs::is_directory(it->path(), ec2) ? "dir" : "file"});
    }
    // directory_iterator promises no order, hence the sort.
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.name < b.name; });
    return out;
  }
};

class SlashProvider : public CompletionProvider {
 public:
  std::vector<CommandMatch> complete(const CompletionContext& cx) override {
    if (!cx.text.starts_with('/')) return {};
    return matches(cx.text, cx.skills);
  }
};

class SkillProvider : public CompletionProvider {
 public:
  std::vector<CommandMatch> complete(const CompletionContext& cx) override {
    if (!cx.text.starts_with('$')) return {};
    std::vector<CommandMatch> out;
    for (const auto* s : cx.skills.prefix_matches(cx.text.substr(1))) {
      if (out.size() >= kMax) break;
      out.push_back({"$" + s->name, s->description});
    }
    return out;
  }
};

}  // namespace

// Built once, on the first call. The factories make a fresh provider for each query, so a provider
// can't carry state from one to the next.
const std::vector<CompletionDescriptor>& providers() {
  static const std::vector<CompletionDescriptor> list = {
      {[] { return std::make_unique<PathProvider>(); }},
      {[] { return std::make_unique<SlashProvider>(); }},
      {[] { return std::make_unique<SkillProvider>(); }},
  };
  return list;
}

// A provider that does not handle the text and one that found nothing look the same here; both
// pass the turn on. The three accept different first characters, so at most one of them answers.
std::vector<CommandMatch> complete(const CompletionContext& cx) {
  for (const auto& d : providers()) {
    auto r = d.factory()->complete(cx);
    if (!r.empty()) return r;
  }
  return {};
}

}  // namespace completion

namespace legacy {

constexpr std::size_t kItems = 4;

// A space or tab means that arguments have begun, and the palette no longer applies.
std::optional<std::string> parse_palette_prefix(std::string_view text) {
  if (text.empty() || !text.starts_with('/') || text.find_first_of(" \t") != std::string_view::npos)
    return std::nullopt;
  return std::string(text);
}

// Width is in terminal columns, not bytes. "日本語です" takes 10 columns; cut to 7 it has 4 left beside
// the dots, which two wide characters fill. With a width of 3 or less only dots fit.
std::string truncate_to_width(std::string_view text, std::size_t width) {
  if (tui::display_width(text) <= width) return std::string(text);
  if (width <= 3) return std::string(width, '.');
  std::string out;
  std::size_t used = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = tui::next_char(text, i);
    // A negative width counts as 0, so it can't wrap around in the unsigned sum.
    const auto w = static_cast<std::size_t>(std::max(0, tui::char_width(c)));
    // A wide character is never split, so the result may be a column short of the width;
    // pad_to_width makes up for that in the name column.
    if (used + w > width - 3) break;
    used += w;
    out.append(text.substr(start, i - start));
  }
  return out + "...";
}

std::string pad_to_width(std::string_view text, std::size_t width) {
  const std::size_t w = tui::display_width(text);
  std::string out(text);
  if (w < width) out.append(width - w, ' ');
  return out;
}

namespace {
void push_item(std::vector<PaletteItem>& items, std::string_view name, std::string_view desc) {
  for (const auto& i : items)
    if (i.name == name) return;
  items.push_back({std::string(name), std::string(desc)});
}
// Takes zero-based column and row, while the escape sequence wants one-based row first: column 0,
// row 6 becomes "7;1".
void move_to(std::string& out, std::uint16_t col, std::uint16_t row) {
  out += fmt::format("\x1b[{};{}H", row + 1, col + 1);
}
}  // namespace

// Follows the same precedence as completion::matches, with its own featured names and a limit of
// kItems.
std::vector<PaletteItem> BuiltinSource::query(std::string_view text) {
  std::vector<PaletteItem> items;
  if (text == "/") {
    for (std::string_view f :
         {"/dumpchat", "/tui-workbench", "/skill-creator", "/git", "/sudofiles", "/add-dir"}) {
      if (items.size() >= kItems) break;
      if (auto d = describe(f)) {
        push_item(items, f, *d);
      } else if (const auto* s = skills_.find(f.substr(1))) {
        push_item(items, f, s->description);
      }
    }
  }
  for (const auto& b : builtins()) {
    if (items.size() >= kItems) break;
    if (b.name.starts_with(text)) push_item(items, b.name, b.description);
  }
  if (text.size() > 1) {
    for (const auto* s : skills_.prefix_matches(text.substr(1))) {
      if (items.size() >= kItems) break;
      push_item(items, "/" + s->name, s->description);
    }
  }
  return items;
}

// Collects everything in one string and writes it once. The border goes on first_row and the items
// on the rows after it; each row is erased first, as a shorter text would leave old characters
// behind.
bool TerminalRenderer::draw(const PaletteFrame& f, const PaletteStyle& st) {
  std::string out;
  move_to(out, 0, f.first_row);
  out += "\x1b[2K";
  out += st.desc_attr;
  for (std::size_t i = 0; i < std::min<std::size_t>(f.width, 200); ++i) out += st.border;
  out += "\x1b[0m";
  for (std::size_t i = 0; i < f.count; ++i) {
    const PaletteItem& item = f.items[i];
    move_to(out, 0, static_cast<std::uint16_t>(f.first_row + 1 + i));
    out += "\x1b[2K";
    const std::string name = pad_to_width(truncate_to_width(item.name, f.name_width), f.name_width);
    const std::string desc = truncate_to_width(item.description, f.desc_width);
    if (f.has_selection && f.selected == i) {
      out += fmt::format("{}  {} \x1b[0m {}{}\x1b[0m", st.selected_attr, name, st.desc_attr, desc);
    } else {
      out += fmt::format("  {}{}\x1b[39m {}{}\x1b[0m", st.name_color, name, st.desc_attr, desc);
    }
  }
  // The cursor returns to the prompt, where the user is still typing.
  move_to(out, f.cursor_col, f.cursor_row);
  return t_.write(out);
}

// Five rows: the border and the kItems entries.
bool TerminalRenderer::clear(std::uint16_t first_row) {
  std::string out;
  for (std::uint16_t r = 0; r < 5; ++r) {
    move_to(out, 0, static_cast<std::uint16_t>(first_row + r));
    out += "\x1b[2K";
  }
  return t_.write(out);
}

void Palette::draw(std::string_view text, const skills::SkillRegistry& skills,
                   PaletteTerminal& term) {
  // When the text stops being a command prefix, the drawn rows are only forgotten; nothing is
  // written to the terminal.
  if (!parse_palette_prefix(text)) {
    if (drawn_rows != 0) {
      drawn_rows = 0;
      force_redraw = false;
    }
    return;
  }
  // Drawing the same text again costs no output. up() and down() must set force_redraw for this
  // reason, as they move the selection without changing the text.
  if (text == last_query && !force_redraw) return;
  const auto cur = term.cursor ? term.cursor() : std::nullopt;
  const std::uint16_t col = cur ? cur->first : 0, row = cur ? cur->second : 0;
  const auto sz = term.size ? term.size() : std::nullopt;
  const std::uint16_t width = sz ? sz->first : 80, height = sz ? sz->second : 24;
  // The old rows are erased relative to anchor_row, where the prompt was when they were drawn,
  // since it may have moved. This comes before the new count is known, because the new list can be
  // shorter or empty.
  if (drawn_rows != 0) {
    std::string out;
    for (std::uint16_t r = 0; r < drawn_rows; ++r) {
      move_to(out, 0, static_cast<std::uint16_t>(anchor_row + 1 + r));
      out += "\x1b[2K";
    }
    move_to(out, col, row);
    (void)term.write(out);
    drawn_rows = 0;
  }
  BuiltinSource source(skills);
  const std::vector<PaletteItem> items = source.query(text);
  const int below = static_cast<int>(height) - (static_cast<int>(row) + 1);
  std::size_t count = 0;
  if (below > 1) {
    // One row below the prompt goes to the border. With height 24 and the prompt on row 5, 18 rows
    // lie below and 17 can hold items; with height 10 and row 8 a single row is left and nothing
    // is drawn.
    const std::size_t capacity = static_cast<std::size_t>(height - row - 2);
    count = std::min({capacity, items.size(), kItems});
  }
  if (count == 0) {
    last_query = std::string(text);
    shown_names.clear();
    return;
  }
  const bool narrow = width <= 60;
  const std::size_t name_w = narrow ? 20 : 28;
  // The margins leave room for the indent and gaps, so a row does not wrap. At width 50 a row
  // takes 2 + 20 + 1 + 24 = 47 columns, one more when selected. The check against 26 prevents
  // unsigned wraparound; the wide case starts at 61 and can't fall below 34.
  const std::size_t desc_w = narrow ? (width < 26 ? 0 : width - 26u) : width - 34u;
  shown_names.clear();
  for (std::size_t i = 0; i < count; ++i) shown_names.push_back(items[i].name);
  // A new query may show fewer rows than the last: selection 3 with 2 rows left becomes 1.
  if (has_selection && selected >= count) selected = count - 1;
  TerminalRenderer renderer(term);
  (void)renderer.draw(PaletteFrame{items, has_selection, selected, name_w, desc_w, count,
                                   static_cast<std::uint16_t>(row + 1), width, col, row},
                      PaletteStyle{});
  // Includes the border row, so that the next draw erases it too.
  drawn_rows = static_cast<std::uint16_t>(count + 1);
  anchor_row = row;
  anchor_col = col;
  last_query = std::string(text);
  force_redraw = false;
}

void Palette::up(std::string_view text, const skills::SkillRegistry& skills,
                 PaletteTerminal& term) {
  if (drawn_rows == 0 || shown_names.empty()) return;
  // Wraps at the top: with four rows, no selection or row 0 leads to row 3. The check above keeps
  // size() - 1 from underflowing.
  selected = !has_selection || selected == 0 ? shown_names.size() - 1 : selected - 1;
  has_selection = true;
  force_redraw = true;
  draw(text, skills, term);
}

void Palette::down(std::string_view text, const skills::SkillRegistry& skills,
                   PaletteTerminal& term) {
  if (drawn_rows == 0 || shown_names.empty()) return;
  // The mirror of up(): no selection or the last row leads to row 0.
  selected = !has_selection || selected + 1 >= shown_names.size() ? 0 : selected + 1;
  has_selection = true;
  force_redraw = true;
  draw(text, skills, term);
}

}  // namespace legacy

}  // namespace vesk::repl::commands::palette
