// /plan, /advisor and /copy: small commands around the model's answers.
#include <fmt/format.h>

#include <cstdlib>
#include <iostream>

#include "vesk/repl/commands/commands.h"
#include "vesk/session/plan.h"
#include "vesk/util/rt/process.h"

namespace vesk::repl::commands {

namespace answer_text {

// Gives three slash commands that work with the model's answers: one has the model write a plan
// and stores it, one asks for architectural advice, one puts chat text on the clipboard. The entry
// points in builtin hand the context to a handler; planning and advice push a user message into
// the session and run one capped engine turn. Planning and copying then read the answer back by
// scanning the session from its newest message down to index since, which must not exceed the
// message count. An assistant message without text ends that scan with an empty string, so an
// older answer is not returned in its place.
std::string last_assistant_text(const session::Session& session, std::size_t since) {
  const auto& msgs = session.messages();
  for (auto it = msgs.rbegin(); it != msgs.rend() - static_cast<std::ptrdiff_t>(since); ++it) {
    if (it->role != "assistant") continue;
    for (const auto& b : it->content)
      if (const auto* t = b.get_if<provider::ContentBlock::Text>()) return t->text;
    return {};
  }
  return {};
}

}  // namespace answer_text

namespace plan_cmd {

void handle_plan(CommandCtx& ctx) {
  const auto& dir = ctx.config.workdir;
  if (!ctx.args) {
    // Counted before the prompt is pushed, so the later search is confined to what this turn adds.
    // With 3 messages already there the search stops above index 2, and an answer from an earlier
    // turn can't be saved as the plan.
    const std::size_t since = ctx.session.messages().size();
    ctx.session.push_user(
        "Create a detailed plan for the current task. Write step-by-step instructions.");
    if (auto r = ctx.engine.run_turn_capped(ctx.session, std::nullopt); !r) {
      ctx.error("Plan failed: " + r.error().display());
      return;
    }
    std::string text = answer_text::last_assistant_text(ctx.session, since);
    // An empty answer would otherwise replace a good plan with nothing.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
      ctx.error("Plan failed: the answer has no text; plan.md is unchanged");
      return;
    }
    plan::Plan p = plan::Plan::create(dir);
    p.content = std::move(text);
    if (auto w = p.write(); !w) {
      ctx.error("Plan failed: " + Error::io(w.error()).display());
      return;
    }
    std::cout << "\x1b[32mPlan written to:\x1b[0m plan.md\n" << std::flush;
    return;
  }
  // The arguments are compared whole, so anything but exactly "show" or "clear" ends at the usage
  // line.
  if (*ctx.args == "show") {
    auto p = plan::Plan::read(dir);
    if (!p) {
      std::cout << "\x1b[33mNo plan.md found.\x1b[0m\n" << std::flush;
      return;
    }
    std::cout << p->content << "\n" << std::flush;
    return;
  }
  if (*ctx.args == "clear") {
    if (auto r = plan::Plan::remove(dir); !r) {
      std::cout << fmt::format("\x1b[31mFailed to delete plan.md: {}\x1b[0m\n",
                               Error::io(r.error()).display())
                << std::flush;
      return;
    }
    std::cout << "\x1b[32mPlan deleted.\x1b[0m\n" << std::flush;
    return;
  }
  std::cout << "\x1b[33mUsage:\x1b[0m /plan [show|clear]\n" << std::flush;
}

}  // namespace plan_cmd

namespace advisor_cmd {

void handle_advisor(CommandCtx& ctx) {
  if (!ctx.args) {
    std::cout << "\x1b[33mUsage:\x1b[0m /advisor <your architectural question>\n\n" << std::flush;
    return;
  }
  // The question goes into the session as an ordinary user message and so becomes part of the
  // conversation; the answer is not read back here.
  ctx.session.push_user(fmt::format(
      "Act as a senior software architect and provide advice on this question: {}\n\n"
      "Consider:\n- Scalability and performance implications\n- Maintainability and code "
      "organization\n- Design patterns and best practices\n- Trade-offs and alternatives\n- "
      "Security considerations",
      *ctx.args));
  if (auto r = ctx.engine.run_turn_capped(ctx.session, std::nullopt); !r)
    ctx.error("Advisor failed: " + r.error().display());
}

}  // namespace advisor_cmd

namespace copy_cmd {

// Order is preference, since the caller stops at the first program that starts. A non-empty
// WAYLAND_DISPLAY gives wl-copy, xclip, xsel; unset or empty gives xclip, xsel.
std::vector<std::vector<std::string>> clipboard_programs() {
  std::vector<std::vector<std::string>> out;
  if (const char* w = std::getenv("WAYLAND_DISPLAY"); w && *w) out.push_back({"wl-copy"});
  out.push_back({"xclip", "-selection", "clipboard"});
  out.push_back({"xsel", "--clipboard", "--input"});
  return out;
}

Result<void> pipe_to_clipboard(const std::string& text) {
  for (auto& argv : clipboard_programs()) {
    rt::Command cmd;
    // Moving is fine because the list is a temporary of this loop and each entry is used once.
    cmd.argv = std::move(argv);
    cmd.in = rt::Stdio::Pipe;
    cmd.out = rt::Stdio::Inherit;
    cmd.err = rt::Stdio::Inherit;
    cmd.input = text;
    // The exit status is not ours to judge; only a program that never started moves us on.
    if (rt::run(cmd)) return {};
  }
  return fail(Error::cli("pbcopy not available (macOS only)"));
}

Result<void> copy(const CommandCtx& ctx) {
  // No argument means the same as "last".
  const std::string which = ctx.args.value_or("last");
  std::string text;
  if (which == "last") {
    text = answer_text::last_assistant_text(ctx.session);
  } else if (which == "all") {
    text = export_cmd::build_chat_markdown(ctx.session);
  } else {
    return fail(Error::cli("usage: /copy [last|all]"));
  }
  return pipe_to_clipboard(text);
}

}  // namespace copy_cmd

namespace builtin {

// The commands here report failure through ctx and still return false, so a failed turn or copy
// does not reach the caller as an error Result.
Result<bool> plan(CommandCtx ctx) {
  plan_cmd::handle_plan(ctx);
  return false;
}
Result<bool> advisor(CommandCtx ctx) {
  advisor_cmd::handle_advisor(ctx);
  return false;
}
Result<bool> copy(CommandCtx ctx) {
  if (auto r = copy_cmd::copy(ctx); !r)
    ctx.error("Copy failed: " + r.error().display());
  else
    ctx.success("Copied to clipboard");
  return false;
}

}  // namespace builtin

}  // namespace vesk::repl::commands
