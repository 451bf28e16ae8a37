// /computer: starts, shows, stops and approves the guarded computer-use session.
#include <fmt/format.h>

#include <iostream>

#include "vesk/computer/config.h"
#include "vesk/computer/session.h"
#include "vesk/repl/commands/commands.h"
#include "vesk/repl/commands/text.h"

namespace vesk::repl::commands::builtin {

namespace {

namespace cu = vesk::computer;

// Flushes stdout first, so that text already written there comes out before the caller handles the
// error.
Result<bool> failed(std::string message) {
  std::cout << std::flush;
  return fail(Error::cli(std::move(message)));
}

}  // namespace

// Adds `kind` to the session's approvals unless it is there; confirms either way.
Result<bool> computer_approve(const CommandCtx& ctx, const std::string& kind) {
  auto s = cu::session::read_session();
  if (!s) return failed(s.error());
  auto& list = s->approved_actions;
  // A kind already listed skips the write, so approving click twice leaves one entry. The word all
  // takes the same path and is stored as given.
  if (std::find(list.begin(), list.end(), kind) == list.end()) {
    list.push_back(kind);
    if (auto w = cu::session::write_session(*s); !w) return failed(w.error());
  }
  ctx.success(fmt::format("Approved computer action kind: {}", kind));
  return false;
}

// Runs one subcommand. Bad usage and a switched-off feature are printed and still return false;
// only a failed session call comes back as an error.
Result<bool> computer(CommandCtx ctx) {
  const std::string args = ctx.args.value_or("");
  const auto words = text::words(args);
  const std::string_view sub = words.empty() ? std::string_view() : words.front();
  // Joins the remaining words with single spaces, so "use Google   Chrome" targets "Google
  // Chrome".
  std::string rest;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (i > 1) rest += ' ';
    rest += words[i];
  }
  // The config is loaded again on each call. While the switch is off only state, which just reads
  // the session, gets through; stop and unknown words end here too.
  if (!cu::config::load_config().enabled && sub != "state") {
    ctx.warn("Computer Use is disabled. Set [computer] enabled = true in ~/.vesk/computer.toml");
    return false;
  }
  if (sub == "use" || sub == "observe") {
    const bool use = sub == "use";
    if (rest.empty()) {
      ctx.error(use ? "usage: /computer use <App Name>" : "usage: /computer observe <App Name>");
      return false;
    }
    auto s = cu::session::start_session(rest, use ? "foreground_control" : "observe_only");
    if (!s) return failed(s.error());
    if (use) {
      ctx.success(
          fmt::format("Computer Use enabled for {}. Call computer.get_app_state before actions.",
                      s->target_app));
    } else {
      ctx.success(fmt::format("Computer observe-only session enabled for {}.", rest));
    }
  } else if (sub == "state") {
    auto s = cu::session::read_session();
    // Having no session is an ordinary answer to state, so the reader's error becomes a warning
    // here and not a failure as in approve.
    if (!s) {
      ctx.warn(s.error());
      return false;
    }
    auto text = cu::session::to_toml(*s);
    // Falls back to the debug text if the session cannot be turned into TOML.
    ctx.info(text ? *text : cu::session::debug_string(*s));
  } else if (sub == "stop") {
    auto s = cu::session::stop_session();
    if (!s) return failed(s.error());
    ctx.success("Computer Use disabled.");
  } else if (sub == "approve") {
    if (rest.empty()) {
      ctx.error("usage: /computer approve <action-kind>|all");
      return false;
    }
    return computer_approve(ctx, rest);
  } else {
    ctx.info(
        "usage: /computer use <App Name> | observe <App Name> | state | stop | approve <kind>|all");
  }
  std::cout << std::flush;
  return false;
}

}  // namespace vesk::repl::commands::builtin
