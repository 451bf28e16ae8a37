// /compact and /export: shortening the conversation in memory and writing it out.
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <iostream>

#include "vesk/log/read.h"
#include "vesk/repl/commands/commands.h"
#include "vesk/repl/commands/text.h"
#include "vesk/util/atomic.h"
#include "vesk/util/platform.h"

namespace vesk::repl::commands {

namespace fs = std::filesystem;
using provider::ApiMessage;
using provider::ContentBlock;

namespace compact_cmd {

// Two commands work on the session's messages. handle_compact replaces the list in place with what
// compact_history keeps: the first message and a recent tail, whose start this check moves back
// past messages made up of tool results alone. Exporting only reads the session: export_ sends the
// word jsonl to copy_recording, which deals with the session's log file, and other arguments to
// handle_export, which writes the text blocks as Markdown. Outcomes, failures included, go to
// standard output as coloured lines, so neither command passes an error up to its caller.
bool is_tool_result_only(const ApiMessage& m) {
  // The loop below would let a message without blocks pass as tool results.
  if (m.content.empty()) return false;
  for (const auto& b : m.content)
    if (!b.is<ContentBlock::ToolResult>()) return false;
  return true;
}

// Keeps message 0 and roughly the last ten. For 20 messages cut starts at 10, and the result is
// message 0 plus 10 to 19, 11 in all; if message 10 holds only tool results, cut drops to 9 and 12
// stay.
std::vector<ApiMessage> compact_history(const std::vector<ApiMessage>& msgs) {
  const std::size_t n = msgs.size();
  // Up to 11 messages, the first and the last ten already cover the list. This also keeps the
  // unsigned n - 10 from wrapping around.
  if (n <= 11) return msgs;
  // A tool result belongs to a call in an earlier message, so the tail must not open with a result
  // whose call was cut away. Stepping back takes the calling message in as well.
  std::size_t cut = n - 10;
  while (cut > 0 && is_tool_result_only(msgs[cut])) --cut;
  std::vector<ApiMessage> out{msgs[0]};
  // With cut at 0 the tail starts at 1, because message 0 is already in `out` and would appear
  // twice.
  out.insert(out.end(), msgs.begin() + static_cast<std::ptrdiff_t>(cut == 0 ? 1 : cut), msgs.end());
  return out;
}

void handle_compact(session::Session& session) {
  auto& msgs = session.messages_mut();
  if (msgs.size() <= 10) {
    std::cout << "\x1b[33mHistory is already short.\x1b[0m\n\n" << std::flush;
    return;
  }
  auto shorter = compact_history(msgs);
  // Counted while msgs still has its old length; the next line overwrites it.
  const std::size_t removed = msgs.size() - shorter.size();
  msgs = std::move(shorter);
  std::cout << fmt::format("\x1b[32mCompacted:\x1b[0m removed {} messages\n\n", removed)
            << std::flush;
}

}  // namespace compact_cmd

namespace export_cmd {

// Copies text blocks only, so tool calls and tool results leave no trace, and a message with a
// role other than these two adds nothing.
std::string build_chat_markdown(const session::Session& session) {
  std::string out = "# Vesk Chat Export\n\n";
  out += fmt::format("Session: {}\n", session.id());
  out += fmt::format("Working directory: {}\n\n", session.workdir().string());
  for (const ApiMessage& m : session.messages()) {
    if (m.role == "user") {
      for (const auto& b : m.content)
        if (const auto* t = b.get_if<ContentBlock::Text>()) out += "## User\n\n" + t->text + "\n\n";
    } else if (m.role == "assistant") {
      // Set by the first text block, which writes the heading: several blocks share one, and a
      // message of tool calls alone gets none.
      bool any = false;
      for (const auto& b : m.content) {
        if (const auto* t = b.get_if<ContentBlock::Text>()) {
          if (!any) out += "## Assistant\n\n";
          any = true;
          out += t->text + "\n";
        }
      }
      if (any) out += "\n";
    }
  }
  return out;
}

// Expands the user's own `~` only: `~/out.md` becomes out.md in the home directory, while
// `~other/x` stays as typed, as does `~` itself when no home is known.
fs::path expand_tilde(std::string_view path) {
  if (path == "~" || path.starts_with("~/")) {
    if (auto home = platform::home_dir()) {
      return path.size() == 1 ? *home : *home / fs::path(std::string(path.substr(2)));
    }
  }
  return fs::path(std::string(path));
}

// A named destination is truncated and overwritten. Without one, the file goes to a private
// directory below home, under a name made from the seconds since the epoch.
void handle_export(const session::Session& session, const std::optional<std::string>& dest) {
  const std::string md = build_chat_markdown(session);
  fs::path target;
  if (dest) {
    target = expand_tilde(*dest);
  } else {
    auto home = platform::home_dir();
    if (!home) {
      std::cout << "\x1b[31mExport failed: cannot determine home directory\x1b[0m\n" << std::flush;
      return;
    }
    const fs::path dir = *home / ".vesk" / "exports";
    if (auto made = util::make_private_dirs(dir); !made) {
      std::cout << fmt::format("\x1b[31mExport failed: {}\x1b[0m\n",
                               Error::io(made.error()).display())
                << std::flush;
      return;
    }
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    target = dir / fmt::format("chat-{}.md", secs < 0 ? 0 : secs);
    // The conversation stays the user's own, as its session file is.
    if (auto w = util::atomic_write_private(target, md); !w) {
      std::cout << fmt::format("\x1b[31mExport failed: {}\x1b[0m\n", Error::io(w.error()).display())
                << std::flush;
      return;
    }
    std::cout << fmt::format("\x1b[32mExported to: {}\x1b[0m\n", target.string()) << std::flush;
    return;
  }
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (out) out << md;
  // The write may have reached only the stream's buffer; flushing brings out a late failure, such
  // as a full disk, before success is reported.
  if (!out || (out.flush(), !out)) {
    std::cout << fmt::format("\x1b[31mExport failed: {}\x1b[0m\n", Error::io(errno).display())
              << std::flush;
    return;
  }
  std::cout << fmt::format("\x1b[32mExported to: {}\x1b[0m\n", target.string()) << std::flush;
}

// Returns the path to show: the log itself when there is no destination or the destination is the
// log, otherwise the new copy. The log is opened first, so a missing recording fails before any
// directory is made.
Result<fs::path> copy_recording(const session::Session& session,
                                const std::optional<std::string>& dest) {
  auto log = log::read::session_log_path(session.id());
  if (!log) return fail(Error::cli("home dir unknown"));
  std::ifstream in(*log, std::ios::binary);
  if (!in) return fail(Error::io(errno));
  if (!dest) return *log;
  const fs::path target = expand_tilde(*dest);
  std::error_code ec;
  if (fs::exists(target, ec)) {
    // Canonical paths resolve links and dots, so another spelling of the log's path still counts
    // as the log. A different existing file goes on to fopen, whose `x` mode refuses it.
    const fs::path a = fs::canonical(target, ec);
    if (ec) return fail(Error::io(ec));
    const fs::path b = fs::canonical(*log, ec);
    if (ec) return fail(Error::io(ec));
    if (a == b) return *log;
  }
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(Error::io(ec));
  }
  // Created new, never over an existing file.
  std::FILE* f = std::fopen(target.c_str(), "wbx");
  if (!f) return fail(Error::io(errno));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size() && std::fflush(f) == 0;
  // Kept now, because fclose may change errno.
  const int e = errno;
  std::fclose(f);
  if (!ok) return fail(Error::io(e));
  return target;
}

}  // namespace export_cmd

namespace builtin {

Result<bool> compact(CommandCtx ctx) {
  compact_cmd::handle_compact(ctx.session);
  return false;
}

Result<bool> export_(CommandCtx ctx) {
  const std::string raw = ctx.args.value_or("");
  const auto w = text::words(raw);
  auto word = [&](std::size_t i) {
    return i < w.size() ? std::optional<std::string>(std::string(w[i])) : std::nullopt;
  };
  // `jsonl out.jsonl` copies the recording to out.jsonl and `jsonl` alone shows where it is; a
  // Markdown file of that name can be asked for as `./jsonl`.
  if (!w.empty() && w[0] == "jsonl") {
    auto r = export_cmd::copy_recording(ctx.session, word(1));
    std::cout << (r ? fmt::format("\x1b[32mJSONL exported: {}\x1b[0m\n", r->string())
                    : fmt::format("\x1b[31mJSONL export failed: {}\x1b[0m\n", r.error().display()))
              << std::flush;
    return false;
  }
  export_cmd::handle_export(ctx.session, word(0));
  return false;
}

}  // namespace builtin

}  // namespace vesk::repl::commands
