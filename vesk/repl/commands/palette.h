// What helps the user type a command: the full-screen command palette's candidates and their
// highlighting, the composer's completion providers, and the line-mode palette under the
// prompt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/skills/skills.h"
#include "vesk/tui/text.h"

namespace vesk::repl::commands::palette {

struct Builtin {
  std::string_view name;
  std::string_view description;
};
// Every registered command, sorted by name.
std::vector<Builtin> builtins();
std::optional<std::string> describe(std::string_view name);

namespace command_palette {
struct PaletteEntry {
  std::string name;
  std::string description;
};
std::uint32_t fuzzy_in_order(std::string_view name_lower, std::string_view query_lower);
std::uint32_t score(std::string_view name, std::string_view query);
std::vector<PaletteEntry> candidates(std::string_view query);
namespace highlight {
std::vector<tui::Span> name_spans(std::string_view name, std::string_view query, bool selected);
}
}  // namespace command_palette

namespace completion {
struct CommandMatch {
  std::string name;
  std::string description;
  bool operator==(const CommandMatch&) const = default;
};
struct CompletionContext {
  std::string_view text;
  const skills::SkillRegistry& skills;
  std::filesystem::path cwd;
};
class CompletionProvider {
 public:
  virtual ~CompletionProvider() = default;
  virtual std::vector<CommandMatch> complete(const CompletionContext& cx) = 0;
};
struct CompletionDescriptor {
  std::function<std::unique_ptr<CompletionProvider>()> factory;
};
// path, slash, skill.
const std::vector<CompletionDescriptor>& providers();
// The first provider's non-empty answer, at most six entries.
std::vector<CommandMatch> complete(const CompletionContext& cx);

void push_unique(std::vector<CommandMatch>& list, std::string_view name,
                 std::string_view description);
// The slash matcher: "/" alone gives the featured entries first.
std::vector<CommandMatch> matches(std::string_view text, const skills::SkillRegistry& skills);
namespace path_util {
std::string expand(std::string_view typed);
std::pair<std::filesystem::path, std::string> split(const std::filesystem::path& expanded,
                                                    bool ends_with_slash);
std::string parent_token(std::string_view typed);
}  // namespace path_util
}  // namespace completion

// The line-mode palette: up to four matching commands under the prompt line.
namespace legacy {

struct PaletteItem {
  std::string name;
  std::string description;
};

std::optional<std::string> parse_palette_prefix(std::string_view text);
std::string truncate_to_width(std::string_view text, std::size_t width);
std::string pad_to_width(std::string_view text, std::size_t width);

class PaletteSource {
 public:
  virtual ~PaletteSource() = default;
  virtual std::vector<PaletteItem> query(std::string_view text) = 0;
};
class BuiltinSource : public PaletteSource {
 public:
  explicit BuiltinSource(const skills::SkillRegistry& skills) : skills_(skills) {}
  std::vector<PaletteItem> query(std::string_view text) override;

 private:
  const skills::SkillRegistry& skills_;
};

struct PaletteFrame {
  const std::vector<PaletteItem>& items;
  bool has_selection = false;
  std::size_t selected = 0;
  std::size_t name_width = 0;
  std::size_t desc_width = 0;
  std::size_t count = 0;
  std::uint16_t first_row = 0;
  std::uint16_t width = 0;
  std::uint16_t cursor_col = 0;
  std::uint16_t cursor_row = 0;
};
struct PaletteStyle {
  std::string_view border = "─";
  std::string_view name_color = "\x1b[36m";
  std::string_view selected_attr = "\x1b[7m";
  std::string_view desc_attr = "\x1b[2m";
};

// Where the palette draws: cursor position and terminal size (none when unreadable), and the
// terminal's output.
struct PaletteTerminal {
  std::function<std::optional<std::pair<std::uint16_t, std::uint16_t>>()> cursor;  // col, row
  std::function<std::optional<std::pair<std::uint16_t, std::uint16_t>>()> size;    // cols, rows
  std::function<bool(std::string_view)> write;                                     // false: failed
};

class PaletteRenderer {
 public:
  virtual ~PaletteRenderer() = default;
  virtual bool draw(const PaletteFrame& f, const PaletteStyle& s) = 0;
  virtual bool clear(std::uint16_t first_row) = 0;
};
class TerminalRenderer : public PaletteRenderer {
 public:
  explicit TerminalRenderer(PaletteTerminal& t) : t_(t) {}
  bool draw(const PaletteFrame& f, const PaletteStyle& s) override;
  bool clear(std::uint16_t first_row) override;

 private:
  PaletteTerminal& t_;
};

class Palette {
 public:
  bool has_selection = false;
  std::size_t selected = 0;
  std::string last_query;
  std::vector<std::string> shown_names;
  std::uint16_t drawn_rows = 0;
  std::uint16_t anchor_row = 0;
  std::uint16_t anchor_col = 0;
  bool force_redraw = false;

  void draw(std::string_view text, const skills::SkillRegistry& skills, PaletteTerminal& term);
  // Up and Down while rows are shown; both redraw with the selection moved.
  void up(std::string_view text, const skills::SkillRegistry& skills, PaletteTerminal& term);
  void down(std::string_view text, const skills::SkillRegistry& skills, PaletteTerminal& term);
};

}  // namespace legacy

}  // namespace vesk::repl::commands::palette
