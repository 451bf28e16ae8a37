// /rewind: the session's checkpoints, and putting the working tree back to one of them after a
// y/N confirmation.
#include <fmt/format.h>

#include <charconv>
#include <ctime>
#include <iostream>

#include "vesk/checkpoint/shadow.h"
#include "vesk/repl/commands/commands.h"

namespace vesk::repl::commands::builtin {
namespace {

std::string local_time(std::uint64_t secs) {
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The first key of the answer: true for y or Y; Enter, any other key or the end of input say
// no. In line mode the terminal hands the answer over once its line is entered.
bool confirmed(CommandCtx& ctx) {
  KeySource keys(ctx.keys);
  for (;;) {
    auto ev = keys.next();
    if (!ev) return false;
    const auto* key = std::get_if<tui::KeyEvent>(&*ev);
    if (!key) {
      if (std::holds_alternative<tui::ReadErrorEvent>(*ev)) return false;
      continue;
    }
    if (key->kind == tui::KeyEventKind::Release) continue;
    return key->code.kind == tui::KeyCode::Kind::Char &&
           (key->code.ch == 'y' || key->code.ch == 'Y');
  }
}

}  // namespace

Result<bool> rewind(CommandCtx ctx) {
  checkpoint::ShadowCheckpoint* cp = ctx.engine.checkpoint();
  if (!cp) {
    ctx.warn("Checkpoints are off; set [checkpoint] enabled = true to record them.");
    return false;
  }
  auto entries = cp->list();
  if (!entries) return fail(std::move(entries.error()));
  if (!ctx.args) {
    if (entries->empty()) {
      ctx.info("No checkpoints yet.");
      return false;
    }
    std::string out = "\x1b[36mCheckpoints:\x1b[0m\n";
    for (const auto& e : *entries) {
      out += fmt::format("  {:>3}  {}  {}{}\n", e.number, local_time(e.timestamp),
                         e.turn ? fmt::format("turn {}  ", *e.turn) : "", e.label);
    }
    std::cout << out << "\x1b[90mRestore one with /rewind <number>.\x1b[0m\n\n" << std::flush;
    return false;
  }
  std::uint64_t number = 0;
  const std::string& arg = *ctx.args;
  const auto [ptr, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), number);
  if (ec != std::errc() || ptr != arg.data() + arg.size() || number == 0) {
    ctx.error("Usage: /rewind [checkpoint number]");
    return false;
  }
  std::cout << fmt::format("Restore the working tree to checkpoint {}? [y/N] ", number)
            << std::flush;
  const bool yes = confirmed(ctx);
  if (!yes) {
    ctx.info("Rewind cancelled.");
    return false;
  }
  if (auto r = cp->restore(number, ctx.engine.cwd()); !r) {
    ctx.error("rewind restore failed: " + r.error().display());
    return false;
  }
  ctx.success(fmt::format("Restored checkpoint {}.", number));
  return false;
}

}  // namespace vesk::repl::commands::builtin
