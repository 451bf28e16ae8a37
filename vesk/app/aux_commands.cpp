/*
 * Carries out the one-shot commands of the command line. Each handler looks at its own part of the
 * parsed Cli and returns false, having done nothing, when that part was not given, so a caller can
 * try them in turn. True means the command was dealt with, and a failed Result carries the message
 * to show. Export is the longest path: it finds the session file, loads it, reads the reasoning
 * display setting, writes the PDF and only then reports. The handlers keep no state between calls.
 */
#include "vesk/app/aux_commands.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <fstream>
#include <sstream>

#include "vesk/arena/arena.h"
#include "vesk/fast_context/fast_context.h"
#include "vesk/model_catalog/catalog.h"
#include "vesk/model_files/roots/probe.h"
#include "vesk/present/export_pdf/export.h"
#include "vesk/re/dispatch/dispatch.h"
#include "vesk/session/storage.h"
#include "vesk/util/platform.h"

namespace vesk::app {

namespace fs = std::filesystem;

namespace export_commands {

Result<fs::path> resolve_session_path(const std::optional<std::string>& id) {
  if (id) {
    // The session:: qualifier matters: without it the name would mean this very function, which
    // would call itself without end. An id that is not found is an error and does not fall back to
    // the newest session.
    if (auto p = session::resolve_session_path(*id)) return *p;
    return fail(Error::cli(fmt::format("session '{}' not found", *id)));
  }
  auto home = platform::home_dir();
  if (!home) return fail(Error::cli("home directory not found"));
  const auto listed = session::list_sessions(*home / ".vesk" / "sessions");
  // Also guards front() below, which is undefined on an empty list.
  if (listed.empty()) return fail(Error::cli("no saved sessions to export"));
  // Relies on list_sessions putting the newest session first; the path is the second half of each
  // pair.
  return listed.front().second;
}

std::string reasoning_display() {
  const std::string fallback = "summary";
  auto home = platform::home_dir();
  if (!home) return fallback;
  std::ifstream in(*home / ".vesk" / "reasoning.toml", std::ios::binary);
  if (!in) return fallback;
  std::ostringstream ss;
  ss << in.rdbuf();
  try {
    const toml::table doc = toml::parse(ss.str());
    const toml::node* table = doc.get("reasoning");
    if (!table) return fallback;
    // Null when `reasoning` is there but is no table, as in `reasoning = 1`.
    const toml::table* t = table->as_table();
    if (!t) return fallback;
    // A key of the wrong type makes the whole file give its defaults.
    const toml::node* effort = t->get("effort");
    // The effort is not used here, yet it decides the result: `effort = 3` beside `display =
    // "full"` gives "summary".
    if (effort && !effort->is_string()) return fallback;
    const toml::node* display = t->get("display");
    if (!display) return fallback;
    // A string is passed on as written; it is not compared with a list of known values.
    if (const auto* s = display->as_string()) return s->get();
    return fallback;
  } catch (const toml::parse_error&) {
    return fallback;
  }
}

Result<bool> handle_export(const Cli& cli, std::ostream& out) {
  if (!cli.export_) return false;
  if (!cli.export_pdf)
    return fail(Error::cli("Usage: vesk export --pdf [session-id] [--out file.pdf]"));
  auto path = resolve_session_path(cli.export_id);
  if (!path) return fail(std::move(path.error()));
  auto session = session::load_from_file(*path);
  if (!session)
    return fail(Error::cli(fmt::format("could not parse session file {}", path->string())));
  const std::string display = reasoning_display();
  // Without --out the name is relative, so session "session-17" is written to session-17.pdf in
  // the current directory.
  const std::string output = cli.export_out.value_or(fmt::format("{}.pdf", session->id()));
  // Holds the byte count on success; on failure its error is turned into text through Error::io.
  auto written = present::export_pdf::export_session_pdf(*session, display, output);
  if (!written)
    return fail(
        Error::cli(fmt::format("write {}: {}", output, Error::io(written.error()).message())));
  out << fmt::format("exported {} → {} ({} bytes, reasoning: {})\n", session->id(), output,
                     *written, display);
  return true;
}

}  // namespace export_commands

namespace catalog_commands {

Result<bool> handle_catalog_subcommand(const Cli& cli, std::ostream& out) {
  if (!cli.catalog_cmd) return false;
  const std::string& word = *cli.catalog_cmd;
  if (word == "probe") {
    out << model_catalog::roots::format_probe(model_catalog::roots::probe_with({}));
    out.flush();
    return true;
  }
  if (word == "rescan-roots") {
    // The roots have to be added before the reload below, or the model count would leave out what
    // the new roots hold.
    auto counts = model_catalog::roots::rescan_roots();
    if (!counts) return fail(Error::cli(counts.error()));
    const std::uint64_t models = model_catalog::reload::reload();
    out << fmt::format("rescan-roots: added {} root(s), {} total — catalog now shows {} model(s)\n",
                       counts->first, counts->second, models);
    out.flush();
    return true;
  }
  // An unknown word is a failure here, unlike in the remote handler, which prints its message
  // itself.
  return fail(
      Error::cli(fmt::format("unknown catalog subcommand '{}' — try: probe, rescan-roots", word)));
}

}  // namespace catalog_commands

namespace remote_commands {

bool handle_remote_subcommand(const Cli& cli, std::ostream& out, std::ostream& err) {
  if (!cli.remote_cmd) return false;
  const std::string& word = *cli.remote_cmd;
  if (word == "start" || word == "stop" || word == "status") {
    out << "Vesk Remote is not available in this build.\n";
    out.flush();
  } else {
    // An unknown word still counts as handled: the caller gets true, and only the text on err
    // tells it from a known word.
    err << fmt::format("Unknown remote subcommand '{}'. Use: start | stop | status\n", word);
    err.flush();
  }
  return true;
}

}  // namespace remote_commands

namespace re_commands {

Result<bool> handle_re_subcommand(const Cli& cli) {
  if (!cli.re_cmd) return false;
  auto ran = re::run::handle(*cli.re_cmd, cli.re_args);
  // Only the failure is passed on; a success becomes a plain true.
  if (!ran) return fail(std::move(ran.error()));
  return true;
}

}  // namespace re_commands

namespace dispatch::inline_ {

Result<bool> route(const Cli& cli, const config::LoadedConfig& loaded, std::ostream& out) {
  // Tested before --context, so when both are given with a prompt, only the arena runs.
  if (cli.arena) {
    if (!cli.prompt) return fail(Error::cli("--arena requires --prompt"));
    const arena::ArenaResult result = arena::runner::run(*cli.prompt, *cli.arena);
    arena::report::print_report(result, out);
    return true;
  }
  if (cli.context) {
    // Searches the loaded configuration's working directory, which need not be the process's
    // current one.
    const auto hits = fast_context::probe(*cli.context, loaded.workdir, fast_context::kLimit);
    out << fast_context::render(*cli.context, hits);
    out.flush();
    return true;
  }
  return false;
}

}  // namespace dispatch::inline_
}  // namespace vesk::app
