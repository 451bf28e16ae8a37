// The registry of built-in slash commands, the handlers' context, help, completion and the
// admin list.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <mutex>

#include "vesk/repl/commands/commands.h"
#include "vesk/repl/commands/text.h"
#include "vesk/repl/input/input.h"
#include "vesk/repl/rendering/tui_prefs.h"
#include "vesk/tui/input.h"

namespace vesk::repl::commands {

namespace builtin {
// The handlers this module carries, by command name.
std::vector<std::pair<std::string, Handler>> handlers();
}  // namespace builtin

// Like its three siblings, this writes to standard output, errors included, and closes with the
// reset sequence so that the colour does not run into later text. None of them flushes, so a
// caller that needs the line on screen at once has to flush itself.
void CommandCtx::info(std::string_view t) const { std::cout << "\x1b[36m" << t << "\x1b[0m\n"; }
void CommandCtx::warn(std::string_view t) const { std::cout << "\x1b[33m" << t << "\x1b[0m\n"; }
void CommandCtx::error(std::string_view t) const { std::cout << "\x1b[31m" << t << "\x1b[0m\n"; }
void CommandCtx::success(std::string_view t) const { std::cout << "\x1b[32m" << t << "\x1b[0m\n"; }

// The search runs over the raw argument text. With no arguments only an empty flag counts as
// present, which agrees with the other branch, since find of an empty string succeeds at position
// 0.
bool CommandCtx::has_flag(std::string_view flag) const {
  if (!args) return flag.empty();
  return args->find(flag) != std::string::npos;
}

// The two empty results differ: nullopt means the command came without arguments, while an empty
// string means there was argument text but no word in it.
std::optional<std::string> CommandCtx::first_arg() const {
  if (!args) return std::nullopt;
  auto w = text::words(*args);
  if (w.empty()) return std::string();
  return std::string(w.front());
}

// The comparison is exact and case-sensitive, and the stored names and aliases carry their slash,
// so a caller passes "/h" and not "h".
bool CommandDescriptor::matches(std::string_view word) const {
  return word == name || std::find(aliases.begin(), aliases.end(), word) != aliases.end();
}

namespace registry {
namespace {

// The fixed part of a descriptor. The handler is left out because build() attaches it afterwards
// by name.
struct Row {
  const char* name;
  std::vector<std::string> aliases;
  const char* description;
};

// Works in two passes: the rows become descriptors with empty handlers, then the handlers of the
// module are attached where the names agree. A row that gets no handler stays in the list, so it
// shows in the help and dispatch() answers for it with the "not available" message.
std::vector<CommandDescriptor> build() {
  const std::vector<Row> rows = {
      {"/add-dir", {}, "Add a directory to the session"},
      {"/advisor", {}, "Get AI advice"},
      {"/agents", {}, "List active subagent sessions and worktrees"},
      {"/auto-route", {"/ar"}, "Test providers live, switch to best  e.g. /auto-route next"},
      {"/bughunter", {}, "Bug hunting assistant"},
      {"/clear", {}, "Clear the terminal screen"},
      {"/commit", {}, "Commit changes"},
      {"/compact", {}, "Compact the session history"},
      {"/computer", {}, "Control the guarded Computer Use session"},
      {"/config", {}, "Show current configuration"},
      {"/context", {}, "Show token usage and prompt-cache stats for the last turn"},
      {"/copy", {}, "Copy session content to clipboard"},
      {"/defaults", {}, "Manage session defaults"},
      {"/detect", {}, "Test all configured models against their APIs"},
      {"/diff", {}, "Show git diff"},
      {"/distill", {}, "Distill captured turns into a durable memory note (requires [memory])"},
      {"/doctor", {}, "Run gate self-tests and diagnostics"},
      {"/events", {}, "Filter session log by event kind: /events [N] [--type=<kind>]"},
      {"/exit", {"/quit"}, "Exit the REPL"},
      {"/export", {}, "Export session to file"},
      {"/format", {}, "Show/set structured output: text|json|schema <json>"},
      {"/help", {"/h", "/?"}, "Show help information"},
      {"/insights", {}, "Show observability toggles + live usage (Insights section)"},
      {"/login", {}, "Show login help"},
      {"/mcp", {}, "Manage MCP servers (list/add/remove/test/auth/refresh/restart/enable/disable)"},
      {"/memory", {}, "Inspect and control local memory"},
      {"/mode",
       {},
       "Cycle or set agent mode (ask/build/plan-readonly/debug/review/fast-local/yolo)"},
      {"/model", {}, "Switch AI model"},
      {"/monitor", {}, "List background monitors (or: /monitor cancel <id>)"},
      {"/orchestrator",
       {"/orch"},
       "Start orchestrator server; explicit pane commands use /orch pane <target> <provider>"},
      {"/permissions", {}, "Manage permissions"},
      {"/plan", {}, "Create or manage plans"},
      {"/preset", {}, "List or apply a named request-control bundle"},
      {"/providers", {}, "Show available AI providers"},
      {"/reasoning", {}, "Show/set reasoning display (off|summary|full) + effort"},
      {"/recap", {}, "Generate an away-summary recap of recent conversation"},
      {"/request", {"/req"}, "Show the resolved provider-neutral request controls"},
      {"/review", {}, "Review code or changes"},
      {"/rewind", {}, "List or restore checkpoints (no args = list, N = restore)"},
      {"/sampling",
       {},
       "Show/set sampling: temperature, top_p, top_k, presence_penalty, repetition_penalty"},
      {"/session", {}, "Manage session state (save/list/delete/rename/tag/archive/fork/search)"},
      {"/settings", {}, "Open modular settings options"},
      {"/skills", {}, "Show available skills"},
      {"/switch", {"/use"}, "Switch provider  e.g. /switch cloud-gemma4  (run /models to list)"},
      {"/toolchoice", {}, "Show/set tool invocation: none|auto|required|<tool-name>"},
      {"/tools", {}, "Show available tools"},
      {"/trace", {}, "Show last N session log events (or: /trace bundle)"},
      {"/undo", {}, "Undo last action"},
      {"/why-model", {}, "Show the last auto-route model decision and why"},
  };
  std::vector<CommandDescriptor> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back({r.name, r.aliases, r.description, {}});
  // The join is by main name, not by alias. Should a name come twice from handlers(), the later
  // entry wins, because the inner loop overwrites what is there.
  for (auto& [name, h] : builtin::handlers()) {
    for (auto& d : out)
      if (d.name == name) d.handler = h;
  }
  return out;
}

// The table is built on first use, which avoids depending on the start-up order of other static
// objects. Nothing here adds or removes elements afterwards, and that has to stay so: find() gives
// out pointers into this vector, and a reallocation would leave them dangling.
std::vector<CommandDescriptor>& table() {
  static std::vector<CommandDescriptor> t = build();
  return t;
}

// A command whose module has not bound it yet says so and ends normally, so that a line-mode
// session goes on.
Result<bool> not_available(const CommandDescriptor& d) {
  std::cout << fmt::format("\x1b[31m{} is not available in this build yet\x1b[0m\n", d.name);
  return false;
}

}  // namespace

// Callers get the live table, read-only, in the order of the rows. A handler set later through
// bind() is seen through the same reference.
const std::vector<CommandDescriptor>& list_commands() { return table(); }

// Replaces the handler of a command that already has a row; it does not create one. Only the main
// name counts, so binding "/quit" gives false, as that is an alias of "/exit". The handler is
// moved from only when a row is found.
bool bind(std::string_view name, Handler handler) {
  for (auto& d : table()) {
    if (d.name == name) {
      d.handler = std::move(handler);
      return true;
    }
  }
  return false;
}

// The first row that matches wins, so a word used both as one command's name and as another's
// alias would go to whichever row stands earlier. The pointer refers into table() and may be kept,
// but null means an unknown word.
const CommandDescriptor* find(std::string_view word) {
  for (const auto& d : table())
    if (d.matches(word)) return &d;
  return nullptr;
}

// There are two layers of result. An outer nullopt says that the word names no command, so the
// caller can treat the line as something else; the inner Result is what the command itself
// returned, failure included. The context is taken by value and moved on, so the handler owns its
// copy.
std::optional<Result<bool>> dispatch(std::string_view word, CommandCtx ctx) {
  const CommandDescriptor* d = find(word);
  if (!d) return std::nullopt;
  if (!d->handler) return not_available(*d);
  return d->handler(std::move(ctx));
}

// Lists the whole registry, unlike help::print_help(), which shows its own shorter list with other
// wording.
std::string help_text() {
  std::vector<const CommandDescriptor*> sorted;
  for (const auto& d : table()) sorted.push_back(&d);
  // Pointers are sorted rather than descriptors, so the table keeps its order, on which find() and
  // list_commands() depend, and no handler is copied.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](auto* a, auto* b) { return a->name < b->name; });
  std::string out = "Built-in commands:\n\n";
  for (const auto* d : sorted) {
    out += fmt::format("  {} - {}\n", d->name, d->description);
    if (!d->aliases.empty()) out += fmt::format("    Aliases: {}\n", fmt::join(d->aliases, ", "));
  }
  out += "\nUse /help <command> for detailed help.\n";
  return out;
}

}  // namespace registry

namespace help {

// Cuts the line at its first whitespace character and trims what follows: "/mode  plan " gives
// "/mode" and "plan", while "/mode " gives "/mode" and nullopt, so a caller need not test for
// blank arguments. A line that begins with whitespace yields an empty command.
std::pair<std::string, std::optional<std::string>> split_cmd(std::string_view line) {
  for (std::size_t i = 0; i < line.size();) {
    // The result is used as the byte length of the whitespace found at i, with 0 for none, so a
    // space that takes several bytes in UTF-8 is skipped as a whole.
    if (const std::size_t n = text::space_at(line, i)) {
      const std::string_view rest = text::trim(line.substr(i + n));
      return {std::string(line.substr(0, i)),
              rest.empty() ? std::nullopt : std::optional<std::string>(rest)};
    }
    const auto b = static_cast<unsigned char>(line[i]);
    // Steps over one UTF-8 character by its lead byte: 0x41 moves 1, 0xC3 moves 2, 0xE2 moves 3
    // and 0xF0 moves 4; a stray continuation byte such as 0x85 moves 1. The cast above is needed
    // because plain char may be signed, and such bytes would then compare as negative. A truncated
    // character can carry i past the end, which the loop condition catches.
    i += b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  }
  return {std::string(line), std::nullopt};
}

namespace {
// Kept by hand, apart from the registry: a command added there appears in print_help() only once
// it has a row here too. The order is the order on screen.
const std::vector<std::pair<const char*, const char*>>& help_rows() {
  static const std::vector<std::pair<const char*, const char*>> rows = {
      {"/help", "show this help"},
      {"/config", "show current configuration"},
      {"/settings", "open modular settings options"},
      {"/providers", "show available providers"},
      {"/tools", "list built-in tools"},
      {"/skills", "list loaded skills"},
      {"/login", "auth hint"},
      {"/memory", "inspect and control local memory"},
      {"/add-dir", "switch working directory"},
      {"/model", "change model for this session"},
      {"/mode", "toggle or set agent mode (ask / yolo)"},
      {"/detect", "test all models against APIs (green/red dots)"},
      {"/defaults", "set and persist default provider/model"},
      {"/auto-route", "toggle auto-route provider"},
      {"/compact", "compact conversation history"},
      {"/undo", "undo last turn"},
      {"/session", "save | list | <id> to resume"},
      {"/export", "export chat to markdown file"},
      {"/copy", "copy last response or all to clipboard"},
      {"/review", "AI-powered code review of changes"},
      {"/commit", "create git commit with AI message"},
      {"/diff", "view file changes (staged/unstaged/ref)"},
      {"/advisor", "get architectural or design advice"},
      {"/bughunter", "find potential bugs in codebase"},
      {"/clear", "clear screen"},
      {"/exit", "exit (also Ctrl-D)"},
  };
  return rows;
}

// The order matters, because handle_tab() takes the first match: "/mo" completes to "/model" since
// that stands before "/mode". Putting a new word in front of another with the same beginning
// changes what Tab gives.
constexpr const char* kCompletion[] = {
    "/help",   "/config",  "/settings", "/providers", "/tools",    "/skills",     "/login",
    "/memory", "/add-dir", "/model",    "/mode",      "/defaults", "/auto-route", "/compact",
    "/undo",   "/session", "/export",   "/copy",      "/clear",    "/exit",       "/quit",
    "/review", "/commit",  "/diff",     "/advisor",   "/bughunter"};

// The view points into the caller's line and is valid only as long as that text is left unchanged.
// A line without words is returned as it is.
std::string_view first_word(std::string_view line) {
  auto w = text::words(line);
  return w.empty() ? line : w.front();
}
}  // namespace

// The text is gathered in one string and written with a single flush, so the help comes out in one
// piece.
void print_help() {
  std::string out = "\x1b[33mCommands:\x1b[0m\n";
  for (const auto& [cmd, desc] : help_rows()) {
    if (!command_visible(cmd)) continue;
    out += fmt::format("  {:<12} — {}\n", cmd, desc);
  }
  out += "\n\x1b[33mDocks:\x1b[0m toggle info panels under the transcript\n";
  // The keys are asked for on each call instead of being written into the text, so the help
  // follows the user's dock settings.
  for (const auto& [dock, key] : rendering::tui_prefs::docks::load_dock_keys())
    out += fmt::format("  {:<12} — {} dock\n", key, dock);
  out += "\nType / for the slash palette. Arrow keys to select. Tab completes.\n";
  out += "End a line with \\ for multi-line input.\n";
  out += "Skills from <workdir>/.vesk/skills, ~/.vesk/vesk-skills, ~/.claude/skills.\n\n";
  std::cout << out << std::flush;
}

// Native skills are not counted directly; they are the total less the delegates, so the three
// numbers in the heading agree by construction.
void print_skills(const skills::SkillRegistry& skills) {
  const auto& all = skills.skills();
  std::size_t delegates = 0;
  for (const auto& s : all)
    if (!s.source.is_native()) ++delegates;
  std::string out = fmt::format("\x1b[33mSkills:\x1b[0m {} native + {} delegate = {} total\n",
                                all.size() - delegates, delegates, all.size());
  if (all.empty()) {
    std::cout << out << "  (none)\n\n" << std::flush;
    return;
  }
  // At most 40 skills are listed, while the heading counts them all. With 43 skills, 40 rows are
  // printed and the line below says "... 3 more"; the two limits must change together.
  for (std::size_t i = 0; i < all.size() && i < 40; ++i) {
    out += fmt::format("  /{:<26} {}{}\n", all[i].name, all[i].description,
                       !all[i].source.is_native() ? " \x1b[2m[delegate]\x1b[0m" : "");
  }
  if (all.size() > 40) out += fmt::format("  ... {} more\n", all.size() - 40);
  out += "\n";
  std::cout << out << std::flush;
}

// Completes to the first candidate, built-in words before skills, and adds a space so that
// arguments can be typed at once. An empty line matches every visible built-in and so becomes
// "/help ". When nothing matches, the line is left untouched and the result is false.
bool handle_tab(std::string& line, const skills::SkillRegistry& skills) {
  const std::string token(first_word(line));
  std::vector<std::string> candidates;
  for (const char* w : kCompletion) {
    if (std::string_view(w).starts_with(token) && command_visible(w)) candidates.emplace_back(w);
  }
  // Skill names are stored without the slash, so the first character is dropped before the lookup.
  // A lone "/" does not ask for skills, as the prefix left would be empty.
  if (token.size() > 1) {
    for (const auto* s : skills.prefix_matches(std::string_view(token).substr(1))) {
      std::string c = "/" + s->name;
      // A skill that shares its name with a built-in word is not added a second time.
      if (std::find(candidates.begin(), candidates.end(), c) == candidates.end())
        candidates.push_back(std::move(c));
    }
  }
  if (candidates.empty()) return false;
  line = candidates.front() + " ";
  return true;
}

}  // namespace help

// Compares the first word, freed of its leading slashes, with the list, so "/model x" and "model"
// give the same answer. The registry is not asked: a word counts by standing in kAdmin, whether or
// not it has a row there.
bool is_admin(std::string_view line) {
  static constexpr std::string_view kAdmin[] = {
      "settings",   "help",         "permissions", "compact",  "export",    "recap",
      "distill",    "model",        "models",      "provider", "session",   "monitor",
      "rewind",     "doctor",       "trace",       "defaults", "context",   "memory",
      "plan",       "diff",         "copy",        "exit",     "reasoning", "sampling",
      "toolchoice", "insights",     "clear",       "cost",     "skills",    "mcp",
      "agents",     "orchestrator", "undo",        "advisor",  "bughunter", "review"};
  auto w = text::words(line);
  std::string_view word = w.empty() ? line : w.front();
  while (word.starts_with('/')) word.remove_prefix(1);
  return std::find(std::begin(kAdmin), std::end(kAdmin), word) != std::end(kAdmin);
}

// A prefix test, so it hides each word that begins with "/remote", longer ones too. Both
// print_help() and handle_tab() ask it, which keeps help and completion in step.
bool command_visible(std::string_view word) { return !word.starts_with("/remote"); }

// Delivers one event per call from one of two sources: the channel when a receiver is set,
// otherwise the terminal. A closed channel and the end of input both come back as errors, so a
// caller's loop has to stop on failure.
Result<tui::Event> KeySource::next() {
  if (keys_) {
    auto ev = keys_->recv();
    if (!ev) return fail(Error::cli("event channel closed"));
    return std::move(*ev);
  }
  // No receiver: the terminal is read here, through the line-mode reader's hand-over while it
  // runs, so that no key goes to the reader instead.
  while (pending_.empty()) {
    // One read may hold several keys, for example pasted text. They are all decoded into pending_,
    // and later calls hand them out without reading again.
    auto bytes = input::handover::read_bytes();
    if (!bytes) return fail(Error::io_message("end of input"));
    for (auto& e : decoder_.feed(*bytes)) pending_.push_back(std::move(e));
    // A lone Escape byte may be the start of a longer key sequence, so the decoder holds it back.
    // When a read has given no event at all, the flush settles what is held; otherwise the Escape
    // key would show only after another key was pressed.
    if (pending_.empty() && decoder_.pending()) {
      for (auto& e : decoder_.flush()) pending_.push_back(std::move(e));
    }
  }
  // The event is moved out before its slot is erased, and taking from the front keeps the keys in
  // the order typed.
  tui::Event e = std::move(pending_.front());
  pending_.erase(pending_.begin());
  return e;
}

}  // namespace vesk::repl::commands
