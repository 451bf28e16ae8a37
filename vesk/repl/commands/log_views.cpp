// /trace and /events over the session's event log; /monitor and /agents over the process-wide
// registries of background work.
#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "vesk/agent/subagent_registry.h"
#include "vesk/log/read.h"
#include "vesk/monitor/monitor.h"
#include "vesk/repl/commands/commands.h"
#include "vesk/repl/commands/text.h"
#include "vesk/util/utf8.h"

namespace vesk::repl::commands {

namespace fs = std::filesystem;
using nlohmann::json;

namespace trace_cmd {

// Prints recorded and running work as plain lines. The trace and events commands share one path:
// find the session's log, read its events, keep the last few and print them, as short summaries in
// the first and as raw JSON in the second. The monitor and agents commands take a list from a
// registry, sort it by id and print one entry after another with a count at the end. Problems are
// reported through the context, and each command returns false whether or not it found anything to
// show.
std::optional<std::uint64_t> parse_n(std::string_view t) {
  const auto w = text::words(t);
  // Only the first word counts: "20 x" gives 20, while empty input or a first word that is not a
  // number gives no value and leaves the default to the caller.
  if (w.empty()) return std::nullopt;
  return text::parse_u64(w.front());
}

// The limit is in bytes, unlike the one for monitor commands, and the ellipsis comes on top of it.
std::string truncate(std::string_view t) {
  // Cut on a character boundary: half a character would make the line invalid UTF-8.
  if (t.size() <= 120) return std::string(t);
  return std::string(util::head_at_boundary(t, 120)) + "…";
}

namespace {
// Reads a count from an event without failing on odd data: a missing key, a negative number, a
// fraction or a string all give 0. The key is checked first because indexing a constant JSON
// object with an absent key is undefined.
std::uint64_t num(const json& v, const char* key) {
  if (!v.is_object() || !v.contains(key)) return 0;
  const json& m = v[key];
  // The unsigned test comes first so that values too large for a signed 64-bit integer are
  // accepted as well.
  return m.is_number_unsigned() || (m.is_number_integer() && m.get<std::int64_t>() >= 0)
             ? m.get<std::uint64_t>()
             : 0;
}
// Gives no value when the key is missing or holds something other than a string, so the caller
// picks the replacement.
std::optional<std::string> str(const json& v, const char* key) {
  if (!v.is_object() || !v.contains(key) || !v[key].is_string()) return std::nullopt;
  return v[key].get<std::string>();
}
}  // namespace

// Makes one line of an event. One of kind "usage" with seq 7, ts 100, tokens_in 12 and tokens_out
// 3 becomes "#7 [100] usage in=12 out=3". Missing fields turn into 0 or a question mark, so an
// incomplete event still gets its line.
std::string format_event(const json& v) {
  const std::string kind = str(v, "kind").value_or("?");
  std::string summary;
  if (kind == "text") {
    summary = truncate(str(v, "text").value_or(""));
  } else if (kind == "thinking") {
    auto t = str(v, "text");
    summary = t ? "thinking: " + truncate(*t) : "thinking";
  } else if (kind == "error") {
    auto m = str(v, "message");
    // Error messages are kept at full length, unlike text and thinking.
    summary = m ? "error: " + *m : "error";
  } else if (kind == "usage") {
    summary = fmt::format("usage in={} out={}", num(v, "tokens_in"), num(v, "tokens_out"));
  } else if (kind == "tool_call") {
    summary = "tool_call " + str(v, "name").value_or("?");
  } else {
    // A kind without a case of its own is shown by its name alone.
    summary = kind;
  }
  return fmt::format("#{} [{}] {}", num(v, "seq"), num(v, "ts"), summary);
}

}  // namespace trace_cmd

namespace events_cmd {
// Accepts the words in any order and ignores those it does not know: "--type tool_call 20" and "20
// --type=tool_call" mean the same. When something is given twice, the last one wins.
Args parse_args(std::string_view t) {
  Args a;
  const auto w = text::words(t);
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w[i].starts_with("--type=")) {
      // With nothing after the equals sign the kind is an empty string, which is a filter and not
      // the same as no filter.
      a.kind = std::string(w[i].substr(7));
    } else if (w[i] == "--type") {
      // The next word is taken as the kind whatever it is, so "--type 5" does not set the number.
      // At the end of the line the option has no effect.
      if (i + 1 < w.size()) a.kind = std::string(w[++i]);
    } else if (auto n = text::parse_u64(w[i])) {
      a.n = *n;
    }
  }
  return a;
}
}  // namespace events_cmd

namespace monitor_cmd {
std::string truncate(std::string_view t) {
  // Counts characters, not bytes, so text outside ASCII gets the same 60 places.
  if (text::char_count(t) <= 60) return std::string(t);
  return std::string(text::first_chars(t, 60)) + "…";
}
}  // namespace monitor_cmd

namespace builtin {

namespace {
// The log's path when it exists; otherwise the line is printed and none comes back.
std::optional<fs::path> existing_log(const CommandCtx& ctx) {
  auto path = log::read::session_log_path(ctx.session.id());
  if (!path) {
    ctx.error("cannot determine home directory");
    return std::nullopt;
  }
  std::error_code ec;
  // Uses the error code so that nothing is thrown. A path that cannot be examined gets the same
  // warning as a log that does not exist yet.
  const auto st = fs::status(*path, ec);
  if (ec || !fs::exists(st)) {
    ctx.warn(fmt::format("no log file yet: {}", path->string()));
    return std::nullopt;
  }
  return path;
}
}  // namespace

Result<bool> trace(CommandCtx ctx) {
  const std::string arg = ctx.args.value_or("");
  // Only the exact word selects the export, and this comes before the check for a log file, so the
  // export reports its own failures.
  if (arg == "bundle") {
    auto r = log::bundle::export_trace_bundle(ctx.session.id());
    if (r) {
      ctx.success(fmt::format("Debug bundle: {}", r->string()));
    } else {
      ctx.error(fmt::format("Bundle export failed: {}", r.error().display()));
    }
    return false;
  }
  // Anything that does not start with a number falls back to the last 50 events.
  const std::uint64_t n = trace_cmd::parse_n(arg).value_or(50);
  auto path = existing_log(ctx);
  if (!path) return false;
  // No kind is passed, so events of every kind are read.
  auto events = log::read::read_events(*path, std::nullopt);
  if (!events) {
    ctx.error(fmt::format("failed to read log: {}", events.error().display()));
    return false;
  }
  auto last = log::read::last_n(std::move(*events), n);
  if (last.empty()) {
    ctx.info("no events in log");
    return false;
  }
  for (const auto& e : last) std::cout << trace_cmd::format_event(e) << "\n";
  // The number of lines printed, not the number of events in the log.
  ctx.info(fmt::format("{} event(s)", last.size()));
  return false;
}

Result<bool> events(CommandCtx ctx) {
  const auto a = events_cmd::parse_args(ctx.args.value_or(""));
  auto path = existing_log(ctx);
  if (!path) return false;
  // The filter is applied while reading, before the last ones are picked, so the limit counts
  // matching events only.
  auto events = log::read::read_events(*path, a.kind);
  if (!events) {
    ctx.error(fmt::format("failed to read log: {}", events.error().display()));
    return false;
  }
  auto last = log::read::last_n(std::move(*events), a.n);
  if (last.empty()) {
    ctx.info("no matching events");
    return false;
  }
  // Each event is written as compact JSON on one line, so the output can be handled line by line.
  for (const auto& e : last) std::cout << e.dump() << "\n";
  ctx.info(fmt::format("{} event(s)", last.size()));
  return false;
}

Result<bool> monitor(CommandCtx ctx) {
  auto& reg = monitor::registry();
  // Kept in a variable because `arg` below is only a view into it.
  const std::string raw = ctx.args.value_or("");
  const std::string_view arg = text::trim(raw);
  // No space is required after the word: "cancel7" and "cancel 7" both give id 7, while "cancel"
  // alone leaves no number and prints the usage.
  if (arg.size() >= 6 && arg.starts_with("cancel")) {
    const auto id = text::parse_u64(text::trim(arg.substr(6)));
    if (!id) {
      ctx.error("usage: /monitor cancel <id>");
    } else if (reg.cancel(*id)) {
      ctx.success(fmt::format("monitor #{} cancelled — child process killed", *id));
    } else {
      ctx.warn(fmt::format("monitor #{} not running (unknown id or already finished)", *id));
    }
    return false;
  }
  auto records = reg.list();
  if (records.empty()) {
    ctx.info("no monitors — run bash with background:true to start one");
    return false;
  }
  // Sorted here so that the listing runs by ascending id whatever order the registry returns.
  std::sort(records.begin(), records.end(), [](auto& a, auto& b) { return a.id < b.id; });
  for (const auto& r : records) {
    // Stays in place for a state that is neither done nor cancelled.
    std::string status = "running";
    if (const auto* d = std::get_if<monitor::MonitorStatus::Done>(&r.status.value)) {
      status = fmt::format("done ({})", d->code);
    } else if (std::holds_alternative<monitor::MonitorStatus::Cancelled>(r.status.value)) {
      status = "cancelled";
    }
    std::cout << fmt::format("  #{} [{}] {} — {}\n", r.id, status, r.label,
                             monitor_cmd::truncate(r.command));
  }
  // The running count is asked from the registry now and not taken from the list, so it can differ
  // from the lines above if a monitor ends in between.
  ctx.info(fmt::format("{} monitor(s), {} running", records.size(), reg.running_count()));
  return false;
}

Result<bool> agents(CommandCtx ctx) {
  namespace sa = agent::subagent;
  // Has to be a string of its own: value_or returns a temporary, and a view into it would dangle
  // after this statement.
  const std::string arg(text::trim(ctx.args.value_or("")));
  if (arg.empty() || arg == "list") {
    auto entries = sa::worktree::worktree_entries();
    if (entries.empty()) {
      ctx.info("no active subagent sessions");
      return false;
    }
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.id < b.id; });
    for (const auto& e : entries) {
      // The branch part is left out entirely when the name is empty, rather than shown without a
      // value.
      std::cout << fmt::format("{}  status={}  bin={}{}  worktree={}  repo={}\n", e.id,
                               sa::phase_name(e.status), e.binary,
                               e.branch.empty() ? "" : "  branch=" + e.branch, e.worktree, e.repo);
    }
    ctx.info(fmt::format("{} active agent(s)", entries.size()));
    return false;
  }
  if (arg == "results") {
    auto results = sa::bg_results::results();
    if (results.empty()) {
      ctx.info(
          "no background subagent results — launch some with Multitask run_in_background=true");
      return false;
    }
    std::sort(results.begin(), results.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (const auto& [id, r] : results) {
      std::cout << fmt::format("{}  phase={}  [{}]\n", id, sa::phase_name(r.status), r.label);
      std::string_view out = r.output;
      // Prints the output line by line with an indent. A newline at the very end leaves nothing
      // over, so no blank line follows, while blank lines inside are kept.
      while (!out.empty()) {
        const auto nl = out.find('\n');
        std::string_view line = out.substr(0, nl);
        // Removes the carriage return of a Windows line ending. On a last line without a newline
        // it is part of the text and stays.
        if (line.ends_with('\r') && nl != std::string_view::npos) line.remove_suffix(1);
        std::cout << "    " << line << "\n";
        // Without a newline this was the last piece, and npos must not reach the step below.
        if (nl == std::string_view::npos) break;
        out.remove_prefix(nl + 1);
      }
    }
    ctx.info(fmt::format("{} background result(s)", results.size()));
    return false;
  }
  // Reached for any other word; the usage follows so that the two valid forms are visible.
  ctx.error(fmt::format("unknown /agents subcommand: {}", arg));
  std::cout << "Usage: /agents [list|results]\n"
               "  list     show active subagent sessions (status, binary, worktree path; default)\n"
               "  results  show outcomes of detached run_in_background forks (durable; survives "
               "completion)\n"
            << std::flush;
  return false;
}

}  // namespace builtin

}  // namespace vesk::repl::commands
