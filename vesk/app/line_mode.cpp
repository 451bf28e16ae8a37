// The line-mode loop, its key dispatch and its slash commands.
#include "vesk/app/line_mode.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <exception>
#include <iostream>

#include "vesk/app/session_run.h"
#include "vesk/permissions/prompt.h"
#include "vesk/repl/commands/commands.h"
#include "vesk/repl/commands/palette.h"
#include "vesk/tui/control.h"
#include "vesk/ui/ui.h"

namespace vesk::app {

using repl::handlers::Flow;
using repl::handlers::LineMode;

namespace line_mode {

std::vector<std::string> command_names() {
  std::vector<std::string> names;
  for (const auto& b : repl::commands::palette::builtins()) names.emplace_back(b.name);
  return names;
}

// The runner keeps references to its five arguments, so they must outlive it. It passes on the
// result of handle_cmd unchanged: the restore that may follow prints its own outcome and does not
// turn a command into a failure.
repl::handlers::CommandRunner command_runner(engine::Engine& engine, session::Session& session,
                                             const config::LoadedConfig& loaded,
                                             skills::SkillRegistry& skills,
                                             repl::commands::CommandRegistry& commands) {
  return [&engine, &session, &loaded, &skills, &commands](const std::string& line) {
    auto r = repl::commands::handle_cmd(line, engine, session, loaded, skills, commands, nullptr);
    // A rewind command only leaves a checkpoint number in the engine; the files are put back here,
    // once the command has returned. The number is taken before the checkpoint store is tested, so
    // without a store the request is dropped silently.
    if (auto n = engine.take_pending_restore(); n && engine.checkpoint()) {
      if (auto restored = engine.checkpoint()->restore(*n, engine.cwd()); restored) {
        std::cout << fmt::format("Restored to checkpoint #{}.\n", *n);
        if (auto note = engine.checkpoint()->removed_note(*restored, engine.cwd()); !note.empty())
          std::cout << note << "\n";
      } else {
        std::cout << "rewind restore failed: " << restored.error().display() << "\n";
      }
    }
    // The editor is drawn through LineMode's own io and not through std::cout, so text left in
    // this buffer could appear after the prompt has been drawn over the same rows.
    std::cout.flush();
    return r;
  };
}

// Builds three callbacks that share one State through a shared_ptr, so the palette lives as long
// as any of them. They also hold references to lm and skills, which must stay in place while the
// callbacks are in use.
repl::handlers::LineMode::UnderPalette under_palette(repl::handlers::LineMode& lm,
                                                     const skills::SkillRegistry& skills) {
  namespace legacy = repl::commands::palette::legacy;
  // The palette asks for the cursor through a callback instead of taking it as an argument, so
  // draw and move store the position here before they call it.
  struct State {
    legacy::Palette palette;
    legacy::PaletteTerminal term;
    std::pair<std::uint16_t, std::uint16_t> cursor;
  };
  auto st = std::make_shared<State>();
  // The state's own callbacks point at it plainly: holding it there would keep it alive.
  st->term.cursor = [raw = st.get()] { return std::optional(raw->cursor); };
  st->term.size = [&lm]() -> std::optional<std::pair<std::uint16_t, std::uint16_t>> {
    const tui::Size s = lm.io().size();
    return std::pair(s.cols, s.rows);
  };
  st->term.write = [&lm](std::string_view bytes) {
    lm.io().write(bytes);
    return true;
  };
  repl::handlers::LineMode::UnderPalette up;
  // A forced draw sets force_redraw and an unforced one leaves the flag as it is. The result tells
  // whether the palette takes up any rows now.
  up.draw = [st, &skills](std::string_view text, std::uint16_t col, std::uint16_t row, bool force) {
    st->cursor = {col, row};
    if (force) st->palette.force_redraw = true;
    st->palette.draw(text, skills, st->term);
    return st->palette.drawn_rows != 0;
  };
  // False means that no palette is on the screen and the key was not used; nothing is changed in
  // that case.
  up.move = [st, &skills](bool up, std::string_view text, std::uint16_t col, std::uint16_t row) {
    if (st->palette.drawn_rows == 0 || st->palette.shown_names.empty()) return false;
    st->cursor = {col, row};
    if (up) {
      st->palette.up(text, skills, st->term);
    } else {
      st->palette.down(text, skills, st->term);
    }
    return true;
  };
  // Hands out a selection once: the flag is cleared, so a second call gives nothing. The index is
  // checked against shown_names because that list may have become shorter than when the entry was
  // chosen.
  up.take_selection = [st]() -> std::optional<std::string> {
    auto& p = st->palette;
    if (!p.has_selection || p.selected >= p.shown_names.size()) return std::nullopt;
    p.has_selection = false;
    return p.shown_names[p.selected];
  };
  return up;
}

}  // namespace line_mode

namespace key_dispatch {

// Tests the event from the most specific form to the least: one control byte, a three-byte cursor
// key, the "~" sequences, then the rules for whatever is left. A break in a switch does not ignore
// the key but sends it on to those last rules.
Result<Flow> dispatch_key(LineMode& lm, const repl::input::events::Bytes& ev) {
  const std::string_view t = ev.text;
  auto clear_selection = [&] { lm.palette.selected.reset(); };
  if (t.size() == 1) {
    switch (static_cast<unsigned char>(t[0])) {
      case 0x01:
        lm.handle_home();
        return Flow::Continue;
      case 0x03:
        // The byte alone does not tell a pressed Ctrl+C from the same byte inside text; the
        // control flag does. Ctrl+D and Ctrl+O follow the same rule.
        if (ev.control) {
          lm.handle_ctrl_c();
        } else {
          lm.handle_text_insert(t);
        }
        return Flow::Continue;
      case 0x04:
        if (ev.control) return lm.handle_ctrl_d();
        lm.handle_text_insert(t);
        return Flow::Continue;
      case 0x05:
        lm.handle_end();
        return Flow::Continue;
      case 0x08:
      case 0x7F:
        clear_selection();
        lm.editor.backspace();
        lm.redraw_line();
        return Flow::Continue;
      case 0x09:
        // Outside a slash command Tab falls through to the last rules: ignored when it carries the
        // control flag, inserted as text when it does not.
        if (!lm.editor.buffer.starts_with('/')) break;
        if (lm.complete_tab) {
          // Completion works on a copy, so the editor and the palette's selection stay as they
          // were when nothing matches. With a match, "/ex" becomes "/export " with the cursor at
          // its end.
          std::string text = lm.editor.buffer;
          if (lm.complete_tab(text)) {
            clear_selection();
            lm.editor.set(text);
          }
        } else {
          repl::chrome::handle_tab(lm.editor, lm.palette);
        }
        lm.redraw_line();
        return Flow::Continue;
      case 0x0B:
        clear_selection();
        lm.editor.kill_to_end();
        lm.redraw_line();
        return Flow::Continue;
      case 0x0D:
        return lm.handle_enter();
      case 0x0F:
        if (ev.control) {
          lm.handle_ctrl_o();
        } else {
          lm.handle_text_insert(t);
        }
        return Flow::Continue;
      case 0x15:
        clear_selection();
        lm.editor.kill_to_start();
        lm.redraw_line();
        return Flow::Continue;
      default:
        break;
    }
  }
  // Terminals send the cursor keys as ESC [ A or, in application mode, as ESC O A; both forms go
  // to the same handlers.
  if (t.size() == 3 && t[0] == '\x1b' && (t[1] == '[' || t[1] == 'O')) {
    switch (t[2]) {
      case 'A':
        lm.handle_up();
        return Flow::Continue;
      case 'B':
        lm.handle_down();
        return Flow::Continue;
      case 'D':
        lm.handle_left();
        return Flow::Continue;
      case 'C':
        lm.handle_right();
        return Flow::Continue;
      case 'H':
        lm.handle_home();
        return Flow::Continue;
      case 'F':
        lm.handle_end();
        return Flow::Continue;
      default:
        break;
    }
  }
  if (t == "\x1b[3~") {
    clear_selection();
    lm.editor.del();
    lm.redraw_line();
    return Flow::Continue;
  }
  if (t == "\x1b[1~") {
    lm.handle_home();
    return Flow::Continue;
  }
  if (t == "\x1b[4~") {
    lm.handle_end();
    return Flow::Continue;
  }
  // Unrecognised.
  if (ev.control || t.empty()) return Flow::Continue;
  // One byte is a typed character. A character of several UTF-8 bytes, such as a two-byte accented
  // letter, does not match and goes through handle_paste below.
  if (t.size() == 1) {
    lm.handle_text_insert(t);
    return Flow::Continue;
  }
  // Text whose single carriage return is its last byte counts as a line with Enter: "/exit\r" is
  // inserted as "/exit" and submitted. In "a\rb\r" the first return is at index 1 and not at 3, so
  // the whole text is inserted and nothing is submitted.
  if (t.back() == '\r' && t.find('\r') == t.size() - 1) {
    lm.handle_paste(t.substr(0, t.size() - 1));
    return lm.handle_enter();
  }
  lm.handle_paste(t);
  return Flow::Continue;
}

}  // namespace key_dispatch

namespace one_shot {
namespace {

// What a crash or a fatal signal writes before the process goes: whole-screen scrolling (the
// cursor kept), bracketed paste off; then the saved cooked mode is put back.
constexpr char kCrashRestore[] =
    "\x1b"
    "7\x1b[r\x1b"
    "8\x1b[?2004l\r\n";
constexpr std::array<int, 8> kFatalSignals = {SIGSEGV, SIGBUS,  SIGFPE, SIGILL,
                                              SIGABRT, SIGTERM, SIGHUP, SIGQUIT};
// Entry i belongs to kFatalSignals[i]. It stands at namespace level because a signal handler
// receives no context of its own.
struct sigaction previous[kFatalSignals.size()];
std::terminate_handler previous_terminate = nullptr;

// Limited to write and the signal-safe mode reset, because it may run inside a signal handler,
// where streams and allocation are not allowed. The length leaves out the string's final NUL.
void restore_signal_safe() {
  (void)!::write(STDOUT_FILENO, kCrashRestore, sizeof kCrashRestore - 1);
  tui::control::disable_raw_mode_signal_safe();
}

// Puts the earlier action back and raises the signal again, so the process ends as it would have
// without this handler and its parent sees the true signal. The signal is blocked while the
// handler runs, so the raised one is delivered when it returns.
void on_fatal_signal(int sig) {
  restore_signal_safe();
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (kFatalSignals[i] == sig) ::sigaction(sig, &previous[i], nullptr);
  }
  ::raise(sig);
}

// Installed for the loop's lifetime; the previous handlers come back afterwards.
class CrashRestore {
 public:
  // One instance may live at a time: a second would store on_fatal_signal itself in previous, and
  // the actions from before the loop would be lost.
  CrashRestore() {
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    // The action falls back to the default as soon as the handler is entered, so a repeat of the
    // same signal does not run it again.
    sa.sa_flags = SA_RESETHAND;
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i)
      ::sigaction(kFatalSignals[i], &sa, &previous[i]);
    // set_terminate takes a plain function pointer, so the lambda captures nothing and reads the
    // namespace-level variable. The abort covers an earlier handler that returns.
    previous_terminate = std::set_terminate([] {
      restore_signal_safe();
      if (previous_terminate) previous_terminate();
      std::abort();
    });
  }
  ~CrashRestore() {
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i)
      ::sigaction(kFatalSignals[i], &previous[i], nullptr);
    std::set_terminate(previous_terminate);
  }
  CrashRestore(const CrashRestore&) = delete;
  CrashRestore& operator=(const CrashRestore&) = delete;
};

}  // namespace

// Handles one event at a time on the calling thread. A closed channel, Flow::End and an event of
// another kind, such as Close, end it with success; a handler's error is passed to the caller.
Result<void> event_loop(LineMode& lm, skills::SkillRegistry& skills,
                        rt::Receiver<repl::input::InputEvent>& rx) {
  namespace ev = repl::input::events;
  // Every way out of the loop, an error included, leaves the terminal as it was found.
  struct Restore {
    LineMode& lm;
    ~Restore() { lm.restore_terminal(); }
  } restore{lm};
  lm.restore_ui_after_submit(false);
  for (;;) {
    // Runs once before each wait, so changed skills are picked up when the next event has been
    // handled and not while recv blocks.
    skills.poll_watcher();
    auto next = rx.recv();
    if (!next) return {};
    if (const auto* b = std::get_if<ev::Bytes>(&*next)) {
      auto r = key_dispatch::dispatch_key(lm, *b);
      if (!r) return fail(std::move(r.error()));
      if (*r == Flow::End) return {};
    } else if (const auto* p = std::get_if<ev::Paste>(&*next)) {
      // A Paste event is only inserted, even when it ends in a carriage return; the submit rule of
      // dispatch_key applies to Bytes alone.
      lm.handle_paste(p->text);
    } else if (std::holds_alternative<ev::Resize>(*next)) {
      // The event carries no size, so it is read afresh. The editor may wrap into another number
      // of rows at the new width, and three more rows belong to the chrome: with 24 rows and a
      // one-row editor, 4 are kept and rows 1 to 20 scroll.
      const tui::Size size = lm.io().size();
      std::string s;
      const std::uint16_t e = repl::chrome::editor_rows(lm.editor, size.cols);
      repl::chrome::set_scroll_region(s, size.rows, static_cast<std::uint16_t>(e + 3));
      lm.io().write(s);
      lm.redraw_chrome();
    } else {
      return {};
    }
  }
}

Result<void> run_json_repl(engine::Engine& engine, session::Session& session,
                           skills::SkillRegistry& skills, const config::LoadedConfig& loaded,
                           const std::string& model_name, std::ostream& out,
                           repl::commands::CommandRegistry& commands) {
  out << repl_dispatch::status_line(model_name) << '\n';
  out.flush();
  // The reader answers permission questions; the engine must not read the console itself.
  permissions::prompt::set_reader_owns_stdin(true);
  // Declared before the objects below, so it is destroyed after them: the engine may read the
  // console again only when the receiver and the line mode are gone.
  struct ReaderOff {
    ~ReaderOff() { permissions::prompt::set_reader_owns_stdin(false); }
  } reader_off;
  CrashRestore crash_restore;
  // The commands' palette under the prompt takes the place of the chrome's own.
  LineMode lm(engine, session, line_mode::command_runner(engine, session, loaded, skills, commands),
              {});
  // Set after construction because the callbacks refer to lm itself; lm must not be moved from
  // here on.
  lm.under_palette = line_mode::under_palette(lm, skills);
  lm.complete_tab = [&skills](std::string& text) {
    return repl::commands::help::handle_tab(text, skills);
  };
  // The reader starts last, when the handlers its events lead to are in place.
  auto rx = repl::input::thread::start();
  return event_loop(lm, skills, rx);
}

}  // namespace one_shot
}  // namespace vesk::app
