// /memory. Every switch starts from the section saved in ~/.vesk/config.toml, not from the
// configuration the session started with, so a change saved earlier in the session is kept by
// the next one; the effective configuration in memory is never changed.
#include "vesk/repl/commands/memory_cmd.h"

#include <fmt/format.h>

#include <chrono>
#include <iostream>

#include "vesk/config/save.h"
#include "vesk/memory/backends.h"
#include "vesk/repl/commands/commands.h"
#include "vesk/repl/commands/distill_cmd.h"
#include "vesk/repl/commands/text.h"
#include "vesk/util/platform.h"
#include "vesk/util/trash.h"
#include "vesk/util/utf8.h"

namespace vesk::repl::commands::memory_cmd {

namespace fs = std::filesystem;

namespace {

void line(const char* colour, std::string_view text) {
  std::cout << "\x1b[" << colour << "m" << text << "\x1b[0m\n";
}
void red(std::string_view text) { line("31", text); }
void green(std::string_view text) { line("32", text); }
void yellow(std::string_view text) { line("33", text); }

// Without a home directory, current() falls back to the effective section and persist() refuses to
// save.
std::optional<fs::path> user_config_path() {
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".vesk/config.toml";
}

// A runtime for `section` in the engine's slot; none when it is off or cannot be opened.
void reopen(engine::Engine& engine, const config::MemoryConfig& section) {
  // There are two layers to unwrap: open() may fail, or succeed with no runtime inside. Both leave
  // the slot empty, so the runtime that was there before is replaced in either case.
  auto opened = memory::MemoryRuntime::open(section);
  engine.set_memory(opened ? std::move(*opened) : std::nullopt);
}

// The id is the file name without its extension, so a note must be written under the same id it is
// looked up by; edit() sets the id again for that reason.
fs::path note_path(const memory::MemoryRuntime& rt, std::string_view id) {
  return memory::paths::notes_dir(rt.root) / (std::string(id) + ".toml");
}

// Rebuilds free text from split words, so runs of blanks shrink to one space: "edit note-5 a   b"
// splits into four words, and from = 2 gives "a b". With from past the last word the result is
// empty, which remember() and edit() take as missing text.
std::string join(const std::vector<std::string_view>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace

namespace util {

config::MemoryConfig current(const config::AppConfig& effective) {
  const auto path = user_config_path();
  if (!path) return effective.memory;
  // The qualifier is needed because a plain util here would find the namespace declared in this
  // command, not the one with the file helpers.
  const std::optional<std::string> text = vesk::util::read_utf8_file(*path);
  if (!text) return effective.memory;
  auto saved = config::read_toml(*text);
  return saved ? saved->memory : effective.memory;
}

void persist(engine::Engine& engine, const config::AppConfig& effective,
             const config::MemoryConfig& section) {
  config::AppConfig copy = effective;
  copy.memory = section;
  const auto path = user_config_path();
  if (!path) {
    red("Cannot determine ~/.vesk/config.toml");
    return;
  }
  // Saving comes before reopening: when the write fails, the early return keeps the running
  // runtime, so a switch that was not saved does not take effect.
  if (auto w = config::write_config(*path, copy); !w) {
    red(fmt::format("Failed to save memory config: {}", w.error().display()));
    return;
  }
  reopen(engine, section);
  green(fmt::format("Memory config saved to {}", path->string()));
}

}  // namespace util

namespace status {

void print(engine::Engine& engine, const config::AppConfig& effective) {
  // The switches and root come from the saved section but the runtime line comes from the engine,
  // so they can differ: after a reload in a session that started with memory off, a saved "on"
  // prints enabled=true beside runtime=off.
  const config::MemoryConfig c = util::current(effective);
  const memory::MemoryRuntime* rt = engine.memory();
  std::cout << "\x1b[36mMemory system health check\x1b[0m\n"
            << fmt::format("enabled={} capture={} inject={}\n", c.enabled, c.capture, c.inject)
            << fmt::format("root={}\n", c.paths.root.string())
            << fmt::format("runtime={} cached_notes={}\n", rt ? "up" : "off",
                           rt ? rt->hits.size() : 0);
  for (const auto& h : memory::backends::health(c.paths.root, c))
    std::cout << fmt::format("{:<16} {:<8} {:<4} {}\n", h.id, h.type, h.ok ? "ok" : "down",
                             h.detail);
}

}  // namespace status

namespace toggle {

std::optional<bool> parse_bool(std::string_view value) {
  if (value == "1" || value == "on" || value == "true") return true;
  if (value == "0" || value == "off" || value == "false") return false;
  return std::nullopt;
}

void memory(engine::Engine& engine, const config::AppConfig& effective, bool on) {
  config::MemoryConfig c = util::current(effective);
  c.enabled = on;
  // Turning memory on also sets capture and inject and enables the local backend, which undoes an
  // earlier "capture off". Turning it off clears just the enabled flag, so the other settings stay
  // in the file.
  if (on) {
    c.capture = c.inject = true;
    c.backends["local"].enabled = true;
  }
  util::persist(engine, effective, c);
}

void flag(engine::Engine& engine, const config::AppConfig& effective, std::string_view which,
          std::optional<std::string_view> value) {
  // A missing word and an unreadable one both become no value and share the usage message. The
  // check below asks whether a value was read, not whether it is true, so "off" passes.
  const auto on = value ? parse_bool(*value) : std::nullopt;
  if (!on) {
    red("Use on|off");
    return;
  }
  // Any name but "capture" would set inject, so callers must pass one of the two words.
  config::MemoryConfig c = util::current(effective);
  (which == "capture" ? c.capture : c.inject) = *on;
  util::persist(engine, effective, c);
}

void backend(engine::Engine& engine, const config::AppConfig& effective, std::string_view name,
             std::optional<std::string_view> value) {
  const auto on = value ? parse_bool(*value) : std::nullopt;
  if (!on) {
    red("Use /memory <backend> on|off");
    return;
  }
  config::MemoryConfig c = util::current(effective);
  c.backends[std::string(name)].enabled = *on;
  util::persist(engine, effective, c);
}

void reload(engine::Engine& engine, const config::AppConfig& effective) {
  // Unlike the switches, this opens the effective section, so settings switched during the session
  // give way to those it started with.
  reopen(engine, effective.memory);
  green("Memory runtime reloaded.");
}

}  // namespace toggle

namespace notes {

std::string stamp(std::string_view prefix) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock before the epoch gives a negative count, and clamping it keeps a second hyphen out of
  // the id: with prefix "note", 1500 ms gives "note-1500" and -5 ms gives "note-0", not "note--5".
  return fmt::format("{}-{}", prefix, ms < 0 ? 0 : ms);
}

void remember(engine::Engine& engine, std::string_view body) {
  memory::MemoryRuntime* rt = engine.memory();
  if (!rt) {
    red("Memory is disabled.");
    return;
  }
  if (text::trim(body).empty()) {
    red("Use /memory remember <text>");
    return;
  }
  memory::Note note;
  note.id = stamp("note");
  note.scope = "explicit_note";
  note.created = stamp("t");
  note.body = std::string(body);
  if (auto w = note.write(memory::paths::notes_dir(rt->root)); !w) {
    red(fmt::format("Remember failed: {}", w.error().message()));
    return;
  }
  // The runtime keeps notes cached in hits, so it must reread the store after a write or the
  // status count would stay at the old number.
  rt->refresh();
  green(fmt::format("Remembered {}.", note.id));
}

void recall(const config::AppConfig& effective, std::string_view query) {
  // No runtime is needed: root and backends come from the saved section, so recall works while
  // memory is off.
  const config::MemoryConfig c = util::current(effective);
  const std::size_t limit = c.inject_limit == 0 ? 1 : static_cast<std::size_t>(c.inject_limit);
  const auto hits = memory::backends::recall(c.paths.root, c, query, limit);
  if (hits.empty()) {
    yellow("No memory hits.");
    return;
  }
  for (const auto& h : hits)
    std::cout << fmt::format("[{}:{}:{}] {}\n", h.score, h.scope, h.id, h.body);
}

void forget(engine::Engine& engine, std::optional<std::string_view> id) {
  memory::MemoryRuntime* rt = engine.memory();
  if (!rt) {
    red("Memory is disabled.");
    return;
  }
  if (!id) {
    red("Use /memory forget <id>");
    return;
  }
  if (auto moved = ::vesk::util::move_to_trash(note_path(*rt, *id)); !moved) {
    red(fmt::format("Forget failed: {}", moved.error().display()));
    return;
  }
  rt->refresh();
  green(fmt::format("Forgot {} (moved to Trash).", *id));
}

void edit(engine::Engine& engine, std::optional<std::string_view> id, std::string_view body) {
  memory::MemoryRuntime* rt = engine.memory();
  if (!rt) {
    red("Memory is disabled.");
    return;
  }
  if (!id || text::trim(body).empty()) {
    red("Use /memory edit <id> <new text>");
    return;
  }
  const fs::path path = note_path(*rt, *id);
  std::error_code ec;
  // This form of status() reports errors through ec instead of throwing. Stopping here means a
  // mistyped id does not create a new note.
  if (!fs::exists(fs::status(path, ec))) {
    red(fmt::format("No note {}.", *id));
    return;
  }
  // Starting from the stored note keeps its scope and created values. A file that exists but
  // cannot be read as a note is replaced by an otherwise default one with this id and body.
  memory::Note note = memory::Note::read(path).value_or(memory::Note{});
  note.id = std::string(*id);
  note.body = std::string(body);
  if (auto w = note.write(memory::paths::notes_dir(rt->root)); !w) {
    red(fmt::format("Edit failed: {}", w.error().message()));
    return;
  }
  rt->refresh();
  green(fmt::format("Edited {}.", *id));
}

}  // namespace notes

void dispatch(engine::Engine& engine, const config::AppConfig& effective, std::string_view args) {
  const std::vector<std::string_view> w = text::words(args);
  const std::string_view sub = w.empty() ? std::string_view("status") : w[0];
  const std::optional<std::string_view> second =
      w.size() > 1 ? std::optional<std::string_view>(w[1]) : std::nullopt;
  if (sub == "status") {
    status::print(engine, effective);
  } else if (sub == "on" || sub == "off") {
    toggle::memory(engine, effective, sub == "on");
  } else if (sub == "capture" || sub == "inject") {
    toggle::flag(engine, effective, sub, second);
  } else if (sub == "remember") {
    notes::remember(engine, join(w, 1));
  } else if (sub == "recall") {
    notes::recall(effective, join(w, 1));
  } else if (sub == "forget") {
    notes::forget(engine, second);
  } else if (sub == "edit") {
    notes::edit(engine, second, join(w, 2));
  } else if (sub == "reload") {
    toggle::reload(engine, effective);
  } else if (sub == "compact" || sub == "distill") {
    distill_cmd::report(distill_cmd::core::distill_core(engine));
  } else {
    // Any other first word is taken as a backend name, so a misspelt sub-command lands here:
    // "remeber x" prints the backend usage because "x" is no switch word.
    toggle::backend(engine, effective, sub, second);
  }
  // The printing helpers end lines with a plain newline, so this one flush covers whichever branch
  // ran.
  std::cout << std::flush;
}

}  // namespace vesk::repl::commands::memory_cmd

namespace vesk::repl::commands::builtin {
Result<bool> memory(CommandCtx ctx) {
  memory_cmd::dispatch(ctx.engine, ctx.config.config, ctx.args.value_or(""));
  return false;
}
}  // namespace vesk::repl::commands::builtin
