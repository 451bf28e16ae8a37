// The monitor drain, the completion list's sync and the command palette overlay's key binding.
#include <fmt/format.h>

#include "vesk/monitor/monitor.h"
#include "vesk/repl/commands/palette.h"
#include "vesk/repl/loop/run/keymap/handlers.h"
#include "vesk/repl/loop/run/keymap/spec.h"
#include "vesk/repl/loop/run/run.h"
#include "vesk/session/session.h"

namespace vesk::repl::loop::run {

namespace monitor_drain {

void drain(AppState& s, session::Session& session) {
  // Tested before the completed list is drained, so nothing is taken from it and then dropped.
  if (s.busy) return;  // the results wait for the end of the turn
  for (auto& m : monitor::task::drain_completed()) {
    // The last argument marks the entry as failed for any exit code but 0.
    s.history.add_tool_result("monitor",
                              fmt::format("monitor #{} {} — exit {}", m.id, m.label, m.code),
                              m.output, m.code != 0);
    // The history entry above is for the screen; this copy joins the session's messages as a user
    // message, so it opens by saying that it comes from a monitor.
    session.push_user(fmt::format(
        "[background monitor #{} \"{}\" finished, exit {}]\ncommand: {}\noutput (tail):\n{}", m.id,
        m.label, m.code, m.command, m.output));
    s.toast(fmt::format("monitor #{} done (exit {})", m.id, m.code), 80);
    s.dirty = true;
  }
}

}  // namespace monitor_drain

namespace palette_sources {

namespace {
// Borrowed, not owned: run_loop sets both before its first wait, and the objects must live as long
// as completions are asked for. Null means the fallbacks in complete are used.
const skills::SkillRegistry* used_skills = nullptr;
const session::Session* used_session = nullptr;
}  // namespace

void use(const skills::SkillRegistry* skills, const session::Session* session) {
  used_skills = skills;
  used_session = session;
}

// The composer's completions: paths, slash commands, skills.
std::vector<CommandMatch> complete(std::string_view text) {
  namespace completion = commands::palette::completion;
  static const skills::SkillRegistry none;
  std::error_code ec;
  // Without a session the process's working directory serves. The error_code form yields an empty
  // path on failure instead of throwing.
  const completion::CompletionContext ctx{
      text, used_skills ? *used_skills : none,
      used_session ? used_session->workdir() : std::filesystem::current_path(ec)};
  std::vector<CommandMatch> out;
  for (auto& m : completion::complete(ctx))
    out.push_back({std::move(m.name), std::move(m.description)});
  return out;
}

// The command palette overlay's entries for a query.
std::vector<commands::palette::command_palette::PaletteEntry> candidates(std::string_view query) {
  return commands::palette::command_palette::candidates(query);
}

}  // namespace palette_sources

namespace palette_sync {

// True for a single line holding one unbroken word with a known prefix: "/exp" and "../src" count,
// while "/export x", a lone "~" and an empty line do not.
bool line_counts(const AppState& s) {
  const auto& lines = s.composer.textarea.lines();
  if (lines.size() != 1) return false;
  const std::string& l = lines[0];
  if (l.empty() || l.find_first_of(" \t") != std::string::npos) return false;
  return l.starts_with("/") || l.starts_with("$") || l.starts_with("./") || l.starts_with("../") ||
         l.starts_with("~/");
}

void refresh(AppState& s) {
  if (line_counts(s)) {
    std::vector<CommandMatch> candidates =
        palette_sources::complete(s.composer.textarea.lines()[0]);
    // Compares names in order and ignores descriptions. The size test comes first, so the loop
    // never indexes past the shorter list.
    bool same = candidates.size() == s.palette_matches.size();
    for (std::size_t i = 0; same && i < candidates.size(); ++i) {
      same = candidates[i].name == s.palette_matches[i].name;
    }
    // An unchanged list keeps its selection and asks for no redraw, which matters because the loop
    // calls this on every pass, ticks included.
    if (same) return;
    s.palette_matches = std::move(candidates);
    // The selection is kept by position, not by name: index 1 survives a change to three matches,
    // while index 4 falls back to 0. An empty list has no selection.
    if (!(s.palette_selected && *s.palette_selected < s.palette_matches.size())) {
      s.palette_selected = s.palette_matches.empty() ? std::nullopt : std::optional<std::size_t>(0);
    }
    s.dirty = true;
    return;
  }
  // Guarded so that ordinary typing, with no list showing, does not mark the screen dirty on every
  // pass.
  if (!s.palette_matches.empty()) {
    s.palette_matches.clear();
    s.palette_selected.reset();
    s.dirty = true;
  }
}

}  // namespace palette_sync

namespace palette_nav {

void complete(AppState& s) {
  if (s.palette_matches.empty()) return;
  // With nothing selected, the first match is taken.
  const std::size_t i = s.palette_selected.value_or(0);
  if (i >= s.palette_matches.size()) return;
  const std::string text = s.palette_matches[i].name;
  s.composer.set_text("");
  s.composer.insert_str(text);
  s.dirty = true;
}

void dismiss(AppState& s) {
  if (s.palette_matches.empty()) return;
  s.palette_matches.clear();
  s.palette_selected.reset();
  s.dirty = true;
}

}  // namespace palette_nav

namespace keymap::bindings::command_palette_nav {
namespace {

using tui::KeyEvent;
using K = tui::KeyCode::Kind;

void close(AppState& s) {
  s.palette_open = false;
  s.palette_query.clear();
  s.palette_cursor = 0;
}

// While the overlay is open it claims every key except Ctrl+P, which is left to other bindings.
bool predicate(const KeyEvent& k, const AppState& s) {
  return s.palette_open && !(keymap::is_char(k, U'p') && keymap::with_ctrl(k));
}

// Returns false for a key it has used and true, with no redraw asked for, for one it has no use
// for.
bool action(const KeyEvent& k, AppState& s) {
  // Counted on the query as it stood before this key; the Down branch needs it.
  const std::size_t n = palette_sources::candidates(s.palette_query).size();
  if (keymap::is(k, K::Backspace)) {
    if (!s.palette_query.empty()) {
      // The last character, not the last byte.
      std::size_t i = s.palette_query.size() - 1;
      while (i > 0 && (static_cast<unsigned char>(s.palette_query[i]) & 0xC0) == 0x80) --i;
      // For "aé" the index starts at byte 2, steps back over the continuation byte to 1, and the
      // erase leaves "a".
      s.palette_query.erase(i);
    }
    // The matches change with the query, so an old cursor position would point at another entry.
    s.palette_cursor = 0;
  } else if (keymap::is(k, K::Enter)) {
    auto c = palette_sources::candidates(s.palette_query);
    // With no matching entry, Enter leaves the composer as it was and just closes the overlay.
    if (s.palette_cursor < c.size()) {
      s.composer.set_text("");
      // The trailing space makes the line ready for arguments and makes line_counts reject it, so
      // the next refresh clears the inline completion list.
      s.composer.insert_str(c[s.palette_cursor].name + " ");
    }
    close(s);
  } else if (keymap::is(k, K::Up)) {
    if (s.palette_cursor > 0) --s.palette_cursor;
  } else if (keymap::is(k, K::Down)) {
    // n is checked first because n - 1 would wrap for an empty list; the cursor stops at the last
    // entry.
    if (n > 0) s.palette_cursor = std::min(s.palette_cursor + 1, n - 1);
  } else if (keymap::is(k, K::Char) && keymap::at_most_shift(k)) {
    s.palette_query += keymap::utf8(k.code.ch);
    s.palette_cursor = 0;
  } else if (keymap::is(k, K::Esc)) {
    close(s);
  } else {
    return true;
  }
  s.dirty = true;
  return false;
}

// Third among the overlays, after the permission dialog and the rewind list.
const spec::Registration reg({"command_palette_nav", predicate, action, 3}, 4);

}  // namespace
}  // namespace keymap::bindings::command_palette_nav

}  // namespace vesk::repl::loop::run
