// /rewind: the session's checkpoints, and a request to put the working tree back to one of
// them after a yes; the interactive session restores it once the command has returned.
#include <fmt/format.h>

#include <ctime>
#include <iostream>

#include "vesk/checkpoint/shadow.h"
#include "vesk/repl/commands/commands.h"
#include "vesk/repl/commands/confirm.h"
#include "vesk/util/plain_text.h"

namespace vesk::repl::commands::builtin {
namespace rewind_cmd {
namespace {

// Lists a session's checkpoints, or asks to restore one by number. With no argument the list is
// printed; a number leads to a lookup, a warning naming the files that would go, and a yes/no
// question. A yes does not touch the working tree here: it only leaves the number with the engine
// as a pending restore.
std::string short_id(const std::string& id) { return id.substr(0, 7); }

// Local time such as "2025-01-02 03:04:05". A time that localtime_r cannot convert comes back as
// the plain number of seconds, so the list still has something to show.
std::string local_time(std::uint64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (!::localtime_r(&t, &local)) return std::to_string(seconds);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

void list_checkpoints(CommandCtx& ctx, const checkpoint::ShadowCheckpoint& cp) {
  auto entries = cp.list();
  if (!entries) {
    ctx.error("failed to list checkpoints: " + entries.error().display());
    return;
  }
  if (entries->empty()) {
    ctx.info("No checkpoints yet.");
    return;
  }
  std::string out = "\x1b[36mCheckpoints:\x1b[0m\n";
  for (const auto& e : *entries) {
    out += fmt::format("  {}  #{}  {}  {}\n", short_id(e.commit_id), e.number, e.label,
                       local_time(e.timestamp));
  }
  std::cout << out << std::flush;
}

// In line mode only "y" or "Y" after trimming says yes.
Result<bool> read_yes_no_stdin() { return confirm::read_answer_line({"y", "Y"}); }

// Success means the question was answered, not that a restore was made: "no" also returns an empty
// result. Errors are left to the caller.
Result<void> restore_checkpoint(CommandCtx& ctx, const checkpoint::ShadowCheckpoint& cp,
                                std::uint64_t n) {
  auto entries = cp.list();
  if (!entries) return fail(std::move(entries.error()));
  // The match is on the checkpoint's own number, not on its position in the list.
  auto it = std::ranges::find_if(*entries, [&](const auto& e) { return e.number == n; });
  if (it == entries->end()) return fail(Error::cli(fmt::format("checkpoint {} not found", n)));
  // Files made since (by hand as well) are not in the checkpoint: the restore deletes them.
  if (auto removed = cp.files_removed_by(n, ctx.engine.cwd()); removed && !removed->empty()) {
    std::string names;
    for (const auto& f : *removed) names += (names.empty() ? "" : ", ") + f;
    std::cout << fmt::format(
                     "\x1b[33mThis removes {} file(s) checkpoint #{} does not have: {}. They stay "
                     "in the shadow repository under refs/vesk/pre-rewind/, and the result of the "
                     "restore says how to get them back.\x1b[0m\n",
                     removed->size(), n, names)
              << std::flush;
  }
  // The newline ends the prompt and the flush puts it on the screen before the wait for an answer
  // begins.
  std::cout << fmt::format("\x1b[33mRestore workdir to checkpoint #{} ({} {})?\x1b[0m", n,
                           short_id(it->commit_id), it->label)
            << "\x1b[33m [y/N]:\x1b[0m \n"
            << std::flush;
  // With a key source one key answers; without one the answer is a line read from standard input.
  auto yes = ctx.keys ? confirm::confirm_key(ctx.keys) : read_yes_no_stdin();
  if (!yes) return fail(std::move(yes.error()));
  if (!*yes) {
    ctx.info("Restore cancelled.");
    return {};
  }
  ctx.engine.set_pending_restore(n);
  ctx.info(fmt::format("Restoring checkpoint #{}\u2026", n));
  return {};
}

}  // namespace
}  // namespace rewind_cmd

Result<bool> rewind(CommandCtx ctx) {
  const checkpoint::ShadowCheckpoint* store = ctx.engine.checkpoint();
  if (!store) {
    ctx.warn("Checkpoints are not enabled for this session.");
    return false;
  }
  const checkpoint::ShadowCheckpoint cp = *store;
  if (!ctx.args) {
    rewind_cmd::list_checkpoints(ctx, cp);
    return false;
  }
  // Text that does not parse as an unsigned decimal gets the usage line before any checkpoint is
  // looked up.
  auto n = util::parse_unsigned_decimal(*ctx.args);
  if (!n) {
    ctx.error("usage: /rewind [N]");
    return false;
  }
  if (auto r = rewind_cmd::restore_checkpoint(ctx, cp, *n); !r) return fail(std::move(r.error()));
  return false;
}

}  // namespace vesk::repl::commands::builtin
