// /session: saving, listing, searching and managing saved conversations, and resuming one in
// place of the conversation in memory.
#include <fmt/format.h>

#include <chrono>
#include <iostream>
#include <sstream>

#include "vesk/repl/commands/commands.h"
#include "vesk/session/storage.h"
#include "vesk/util/platform.h"

namespace vesk::repl::commands {

namespace fs = std::filesystem;

namespace session_cmd {
namespace {

// Manages saved conversations: run splits the argument text at whitespace, the first word picks a
// handler, and the handler calls the session store and prints a coloured result. A first word that
// is no subcommand is taken as the session to resume. Store failures are printed here and not
// passed up, so the builtin returns false either way. Resuming and "fork --load" replace the
// conversation in memory; the other handlers get it as const or not at all.
void labelled(std::string_view colour, std::string_view label, std::string_view value) {
  std::cout << fmt::format("\x1b[{}m{}\x1b[0m {}\n\n", colour, label, value) << std::flush;
}
void whole(std::string_view colour, std::string_view text) {
  std::cout << fmt::format("\x1b[{}m{}\x1b[0m\n\n", colour, text) << std::flush;
}

// Rebuilds text from split words with one space between them, so a run of spaces typed in a query
// or title comes out as one.
std::string joined(std::span<const std::string> words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

void print_usage() {
  std::cout << "\x1b[33mUsage:\x1b[0m\n"
               "  /session save                          - save current session\n"
               "  /session list [--tag=X] [--archived]   - list saved sessions\n"
               "  /session search <query>                - filter sessions by substring\n"
               "  /session delete <id> [--force]         - move session to ~/.Trash/\n"
               "  /session rename [id] <title>           - set session title\n"
               "  /session tag <name> | clear [id]       - set or clear tag\n"
               "  /session archive <id>                  - move to ~/.vesk/sessions/archived/\n"
               "  /session fork <id> [--load]            - copy session with new id\n"
               "  /session <id>                          - resume saved session\n\n"
            << std::flush;
}

// Writes the conversation in memory to the sessions directory under the home directory; without a
// home there is nowhere to save and nothing is written.
void cmd_save(const session::Session& s) {
  auto home = platform::home_dir();
  if (!home) return whole("31", "Cannot determine home directory");
  if (auto r = session::save_to_dir(s, *home / ".vesk/sessions"); !r)
    return labelled("31", "Save failed:", r.error().text());
  labelled("32", "Saved:", s.id());
}

// Shared by list and search, which differ in the filter and the two texts. listing_line ends each
// row with a newline, so the one added at the end makes the blank line after the block.
void print_found(const session::SessionFilter& filter, std::string_view none,
                 std::string_view heading) {
  const auto found = session::list_sessions_filtered(filter);
  if (found.empty()) return whole("33", none);
  std::string out = fmt::format("\x1b[33m{}\x1b[0m\n", heading);
  for (const auto& l : found) out += listing_line(l);
  std::cout << out << "\n" << std::flush;
}

// The first unknown flag stops the command before anything is listed. If --tag= is repeated, the
// last one counts.
void cmd_list(std::span<const std::string> args) {
  session::SessionFilter filter;
  for (const auto& w : args) {
    if (w.starts_with("--tag=")) {
      // "--tag=" is six characters long, so "--tag=work" gives "work".
      filter.tag = w.substr(6);
    } else if (w == "--archived") {
      filter.include_archived = true;
    } else {
      return labelled("31", "Unknown list flag:", w);
    }
  }
  print_found(filter, "No saved sessions", "Saved sessions:");
}

void cmd_search(std::span<const std::string> args) {
  if (args.empty()) return labelled("31", "Usage:", "/session search <query>");
  session::SessionFilter filter;
  filter.query = joined(args);
  print_found(filter, "No matching sessions", "Matching sessions:");
}

// The flag may stand before or after the id. A second word that is not --force prints the usage
// and deletes nothing.
void cmd_delete(const session::Session& current, std::span<const std::string> args) {
  bool force = false;
  std::optional<std::string> id;
  for (const auto& w : args) {
    if (w == "--force") {
      force = true;
    } else if (id) {
      return labelled("31", "Usage:", "/session delete <id> [--force]");
    } else {
      id = w;
    }
  }
  if (!id) return labelled("31", "Usage:", "/session delete <id> [--force]");
  // The id must equal the current one exactly for this refusal. --force skips the check, and the
  // conversation in memory stays as it is even then.
  if (!force && *id == current.id()) {
    std::cout << "\x1b[31mCannot delete active session\x1b[0m (use --force)\n\n" << std::flush;
    return;
  }
  if (auto r = session::delete_session(*id); !r)
    return labelled("31", "Delete failed:", r.error().display());
  labelled("32", "Deleted:", fmt::format("{} (moved to Trash)", *id));
}

// One word is a title for the current session; with two or more, the first is the id. So "rename
// Parser" titles the current session, while "rename s-1 Fix parser" gives s-1 the title "Fix
// parser". A title of several words therefore needs the id in front.
void cmd_rename(const session::Session& current, std::span<const std::string> args) {
  if (args.empty()) return labelled("31", "Usage:", "/session rename [id] <title>");
  const std::string id = args.size() == 1 ? current.id() : args[0];
  const std::string title = args.size() == 1 ? args[0] : joined(args.subspan(1));
  if (auto r = session::rename_session(id, title); !r)
    return labelled("31", "Rename failed:", r.error().display());
  labelled("32", "Renamed:", fmt::format("{} \u2192 {}", id, title));
}

// An empty tag optional asks the store to clear. "work" tags the current session and "s-1 work"
// tags s-1; "clear", "clear s-1" and "s-1 clear" remove a tag. Words after the second are ignored.
void cmd_tag(const session::Session& current, std::span<const std::string> args) {
  if (args.empty()) return labelled("31", "Usage:", "/session tag <name> | clear [id]");
  std::string id;
  std::optional<std::string> tag;
  // Tested first, so a leading "clear" is the keyword and not an id or a tag name.
  if (args[0] == "clear") {
    id = args.size() > 1 ? args[1] : current.id();
  } else if (args.size() == 1) {
    id = current.id();
    tag = args[0];
  } else if (args[1] == "clear") {
    id = args[0];
  } else {
    id = args[0];
    tag = args[1];
  }
  if (auto r = session::tag_session(id, tag); !r)
    return labelled("31", "Tag failed:", r.error().display());
  if (tag) return labelled("32", "Tagged:", fmt::format("{} \u2192 {}", id, *tag));
  labelled("32", "Tag cleared:", id);
}

void cmd_archive(std::span<const std::string> args) {
  if (args.empty()) return labelled("31", "Usage:", "/session archive <id>");
  if (auto r = session::archive_session(args[0]); !r)
    return labelled("31", "Archive failed:", r.error().display());
  labelled("32", "Archived:", args[0]);
}

// Copies a saved session by id; the conversation in memory changes only with --load and after the
// fork has succeeded.
void cmd_fork(session::Session& current, std::span<const std::string> args) {
  bool load = false;
  std::optional<std::string> id;
  for (const auto& w : args) {
    if (w == "--load") {
      load = true;
    } else if (id) {
      return labelled("31", "Usage:", "/session fork <id> [--load]");
    } else {
      id = w;
    }
  }
  if (!id) return labelled("31", "Usage:", "/session fork <id> [--load]");
  auto forked = session::fork_session(*id);
  if (!forked) return labelled("31", "Fork failed:", forked.error().display());
  // Must come before the move below, since it still reads the new id from forked.
  labelled("32", "Forked:", fmt::format("{} \u2192 {} (from {})", *id, forked->id(), *id));
  if (!load) return;
  current = std::move(*forked);
  labelled("32",
           "Loaded:", fmt::format("{} ({} messages)", current.id(), current.messages().size()));
}

// Swaps the conversation in memory for a saved one. The assignment comes after a successful load,
// so a word that matches nothing leaves the current conversation untouched.
void cmd_resume(session::Session& current, const std::string& word,
                const config::MemoryConfig& memory) {
  auto home = platform::home_dir();
  if (!home) return;
  const fs::path dir = *home / ".vesk/sessions";
  // The order decides which session wins: the store's own path lookup, then the title, and last
  // the path built from the word as it stands.
  std::optional<fs::path> path = session::resolve_session_path(word);
  if (!path) path = session::resolve_by_title(word);
  if (!path) path = session::session_path(dir, word);
  auto loaded = session::load_from_file(*path);
  if (!loaded) return labelled("31", "Cannot load session:", word);
  // Counted before the move empties loaded and before the recap step gets the session, so the
  // number is that of the saved messages.
  const std::size_t n = loaded->messages().size();
  current = std::move(*loaded);
  recap_cmd::inject_on_resume(current, memory);
  labelled("32", "Resumed:", fmt::format("{} ({} messages)", current.id(), n));
}

}  // namespace

// One row of list or search output; a missing title, tag or time shows as "-".
std::string listing_line(const session::SessionListing& l) {
  std::string mtime = "-";
  if (l.modified) {
    // The file clock may have its own epoch; converting to the system clock makes the number Unix
    // seconds. Times before 1970 are shown as 0.
    const auto sys = fs::file_time_type::clock::to_sys(*l.modified);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch());
    mtime = std::to_string(secs.count() < 0 ? 0 : secs.count());
  }
  return fmt::format("  {}  title={}  tag={}  mtime={}{}\n", l.id, l.title.value_or("-"),
                     l.tag.value_or("-"), mtime, l.archived ? " [archived]" : "");
}

void run(CommandCtx& ctx) {
  std::vector<std::string> words;
  std::istringstream in(ctx.args.value_or(""));
  // Moving w out is fine because >> clears the string before filling it again.
  for (std::string w; in >> w;) words.push_back(std::move(w));
  if (words.empty()) return print_usage();
  const std::string& first = words[0];
  // Both first and rest point into words, which outlives the handler calls. The empty case has
  // returned above, so subspan(1) is in range.
  const std::span<const std::string> rest = std::span(words).subspan(1);
  if (first == "save") return cmd_save(ctx.session);
  if (first == "list") return cmd_list(rest);
  if (first == "search") return cmd_search(rest);
  if (first == "delete") return cmd_delete(ctx.session, rest);
  if (first == "rename") return cmd_rename(ctx.session, rest);
  if (first == "tag") return cmd_tag(ctx.session, rest);
  if (first == "archive") return cmd_archive(rest);
  if (first == "fork") return cmd_fork(ctx.session, rest);
  // Only the first word is used here: "/session Fix parser" looks for "Fix".
  cmd_resume(ctx.session, first, ctx.config.config.memory);
}

}  // namespace session_cmd

namespace builtin {
Result<bool> session(CommandCtx ctx) {
  session_cmd::run(ctx);
  return false;
}
}  // namespace builtin

}  // namespace vesk::repl::commands
