// /rewind: the session's checkpoints, and a request to put the working tree back to one of
// them after a yes; the interactive session restores it once the command has returned.
#include <fmt/format.h>

#include <iostream>

#include "vesk/checkpoint/shadow.h"
#include "vesk/repl/commands/commands.h"
#include "vesk/repl/input/input.h"
#include "vesk/util/plain_text.h"

namespace vesk::repl::commands::builtin {
namespace rewind_cmd {
namespace {

std::string short_id(const std::string& id) { return id.substr(0, 7); }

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
    out +=
        fmt::format("  {}  #{}  {}  {}\n", short_id(e.commit_id), e.number, e.label, e.timestamp);
  }
  std::cout << out << std::flush;
}

// With the full-screen interface: y or Y says yes; n, N, Enter and Esc say no; keys with
// Control or Alt and everything else are passed over.
Result<bool> confirm_restore(KeyReceiver* receiver) {
  KeySource keys(receiver);
  for (;;) {
    auto ev = keys.next();
    if (!ev) return fail(std::move(ev.error()));
    const auto* key = std::get_if<tui::KeyEvent>(&*ev);
    if (!key || key->kind == tui::KeyEventKind::Release) continue;
    if (tui::has(key->modifiers, tui::KeyModifiers::Control) ||
        tui::has(key->modifiers, tui::KeyModifiers::Alt)) {
      continue;
    }
    const tui::KeyCode& c = key->code;
    if (c.kind == tui::KeyCode::Kind::Char && (c.ch == 'y' || c.ch == 'Y')) return true;
    if ((c.kind == tui::KeyCode::Kind::Char && (c.ch == 'n' || c.ch == 'N')) ||
        c.kind == tui::KeyCode::Kind::Enter || c.kind == tui::KeyCode::Kind::Esc) {
      return false;
    }
  }
}

// In line mode: one line, yes only when it is "y" or "Y" after trimming.
Result<bool> read_yes_no_stdin() {
  auto line = input::handover::read_line();
  if (!line) return fail(Error::io_message("end of input"));
  const std::string_view answer = util::trim_space(*line);
  return answer == "y" || answer == "Y";
}

Result<void> restore_checkpoint(CommandCtx& ctx, const checkpoint::ShadowCheckpoint& cp,
                                std::uint64_t n) {
  auto entries = cp.list();
  if (!entries) return fail(std::move(entries.error()));
  auto it = std::ranges::find_if(*entries, [&](const auto& e) { return e.number == n; });
  if (it == entries->end()) return fail(Error::cli(fmt::format("checkpoint {} not found", n)));
  std::cout << fmt::format("\x1b[33mRestore workdir to checkpoint #{} ({} {})?\x1b[0m", n,
                           short_id(it->commit_id), it->label)
            << "\x1b[33m [y/N]:\x1b[0m \n"
            << std::flush;
  auto yes = ctx.keys ? confirm_restore(ctx.keys) : read_yes_no_stdin();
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
  auto n = util::parse_unsigned_decimal(*ctx.args);
  if (!n) {
    ctx.error("usage: /rewind [N]");
    return false;
  }
  if (auto r = rewind_cmd::restore_checkpoint(ctx, cp, *n); !r) return fail(std::move(r.error()));
  return false;
}

}  // namespace vesk::repl::commands::builtin
