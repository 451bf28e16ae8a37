// Reading the hooks file, selecting commands for a tool, and running hook processes.
#include "vesk/hooks/hooks.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <tuple>

#include "vesk/util/notice.h"
#include "vesk/util/platform.h"
#include "vesk/util/rt/process.h"
#include "vesk/util/utf8.h"

namespace vesk::hooks {
namespace {

// Reads the user's hooks.toml into matcher groups per event, picks the commands whose matcher fits
// a tool, and runs them as child processes that get the event as JSON on stdin. Reading goes from
// events to groups to handlers; a malformed value throws and becomes one error for the whole file,
// while unknown keys are collected and reported. A hook's exit status and printed JSON become a
// decision to proceed, block or replace the input. Before a tool runs, a block or a failed hook
// stops it; afterwards, failures are just warnings on stderr.
std::string_view trim_ws(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Reader errors carry the record that was expected, as the other configuration readers do.
struct ReadFail {
  // Thrown at any depth of the readers and caught in load_from, which adds the path and position.
  std::string message;
  toml::source_position at;  // where the offending value starts
};

constexpr const char* kCommandRecord = "struct variant HookHandlerToml::Command";

// A key the reader passes over (a misspelt event drops its hooks without it): named to the user.
struct Unknown {
  std::string what;  // "event `PreTooluse`", "key `hook`"
  toml::source_position at;
};

// The keys of `t` that are not in `known`, in file order.
void note_unknown(const toml::table& t, std::initializer_list<std::string_view> known,
                  std::string_view kind, std::vector<Unknown>& out) {
  // The table iterates in key order, not file order, so this table's findings are gathered and
  // sorted by position first. Appending them afterwards leaves entries from other tables where
  // they are.
  std::vector<Unknown> found;
  for (const auto& [key, value] : t) {
    bool listed = false;
    for (auto k : known) listed = listed || key.str() == k;
    if (!listed)
      found.push_back({fmt::format("{} `{}`", kind, key.str()),
                       key.source().begin.line != 0 ? key.source().begin : value.source().begin});
  }
  std::sort(found.begin(), found.end(), [](const Unknown& a, const Unknown& b) {
    return std::tie(a.at.line, a.at.column) < std::tie(b.at.line, b.at.column);
  });
  out.insert(out.end(), found.begin(), found.end());
}

// Turns one entry of a group's "hooks" list into a handler, throwing ReadFail at the offending
// value. A missing field has no value of its own, so its error points at the whole entry.
HookHandler read_handler(const toml::node& n, std::vector<Unknown>& unknown) {
  const toml::table* t = n.as_table();
  if (!t)
    throw ReadFail{"invalid type: expected struct variant HookHandlerToml::Command",
                   n.source().begin};
  const toml::node* type = t->get("type");
  if (!type)
    throw ReadFail{std::string("missing field `type` in ") + kCommandRecord, n.source().begin};
  const auto* type_text = type->as_string();
  if (!type_text)
    throw ReadFail{"invalid type: expected a string for `type`", type->source().begin};
  HookHandler h;
  // Another handler type is not an error: it comes back with is_command unset, and
  // matching_commands passes over it. Returning before the key check also keeps that type's own
  // keys from being reported as unknown.
  if (type_text->get() != "command") return h;
  h.is_command = true;
  note_unknown(*t, {"type", "command", "timeout"}, "key", unknown);
  const toml::node* cmd = t->get("command");
  if (!cmd)
    throw ReadFail{std::string("missing field `command` in ") + kCommandRecord, n.source().begin};
  const auto* cmd_text = cmd->as_string();
  if (!cmd_text) {
    throw ReadFail{
        std::string("invalid type: expected a string for `command` in ") + kCommandRecord,
        cmd->source().begin};
  }
  h.command = cmd_text->get();
  // TOML integers are signed, so a negative value must be refused before the cast, which would
  // turn -1 into a huge timeout. Without the key the field stays unset and the default is applied
  // at selection.
  if (const toml::node* to = t->get("timeout")) {
    const auto* v = to->as_integer();
    if (!v || v->get() < 0) {
      throw ReadFail{std::string("invalid value: expected u64 for `timeout` in ") + kCommandRecord,
                     to->source().begin};
    }
    h.timeout = static_cast<std::uint64_t>(v->get());
  }
  return h;
}

// Groups and their handlers keep file order, which later becomes the order in which the commands
// run.
std::vector<MatcherGroup> read_groups(const toml::node& n, std::vector<Unknown>& unknown) {
  const toml::array* a = n.as_array();
  if (!a)
    throw ReadFail{"invalid type: expected a sequence of struct MatcherGroup", n.source().begin};
  std::vector<MatcherGroup> out;
  for (const toml::node& g : *a) {
    const toml::table* t = g.as_table();
    if (!t) throw ReadFail{"invalid type: expected struct MatcherGroup", g.source().begin};
    MatcherGroup group;
    note_unknown(*t, {"matcher", "hooks"}, "key", unknown);
    // Without this key the matcher stays unset, and the group then applies to every tool.
    if (const toml::node* m = t->get("matcher")) {
      const auto* s = m->as_string();
      if (!s)
        throw ReadFail{"invalid type: expected a string for `matcher` in struct MatcherGroup",
                       m->source().begin};
      group.matcher = s->get();
    }
    if (const toml::node* hs = t->get("hooks")) {
      const toml::array* ha = hs->as_array();
      if (!ha) {
        throw ReadFail{"invalid type: expected a sequence for `hooks` in struct MatcherGroup",
                       hs->source().begin};
      }
      for (const toml::node& h : *ha) group.hooks.push_back(read_handler(h, unknown));
    }
    out.push_back(std::move(group));
  }
  return out;
}

// Reads one event under either of its two spellings; a null `second` means that there is just one.
// An event that is absent gives an empty list.
std::vector<MatcherGroup> read_event(const toml::table& hooks, const char* primary,
                                     const char* second, std::vector<Unknown>& unknown) {
  const toml::node* a = hooks.get(primary);
  const toml::node* b = second ? hooks.get(second) : nullptr;
  // Both spellings at once are refused and not merged. With PreToolUse and pre_tool in the same
  // file, the error names PreToolUse and points at the pre_tool entry.
  if (a && b) {
    throw ReadFail{fmt::format("duplicate field `{}` in struct HookEventsToml", primary),
                   b->source().begin};
  }
  if (!a) a = b;
  return a ? read_groups(*a, unknown) : std::vector<MatcherGroup>{};
}

// The reader's text with the place it names, as the other configuration files report theirs.
std::string at_position(const std::filesystem::path& path, std::string_view message,
                        const toml::source_position& at) {
  return fmt::format("parse {}: {} at line {} column {}", path.string(), message, at.line,
                     at.column);
}

// Gives JSON on a single line. The replace handler puts U+FFFD in place of invalid UTF-8, where
// the default handler would make dump throw on tool output that is not clean text.
std::string compact(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

namespace config {

// The result is all or nothing: one bad value anywhere discards the events already read. `ignored`
// may be null, and it is filled only after the whole file has been read without error.
std::expected<HookEvents, std::string> load_from(const std::filesystem::path& path,
                                                 std::vector<std::string>* ignored) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  // An empty file sets the fail bit on `buf`, not on `in`, so it passes the check below and reads
  // as a file without hooks.
  if (in) buf << in.rdbuf();
  if (!in || in.bad()) return std::unexpected(fmt::format("read {}: cannot read", path.string()));
  const std::string text = buf.str();
  if (!util::is_valid_utf8(text)) {
    return std::unexpected(
        fmt::format("read {}: stream did not contain valid UTF-8", path.string()));
  }
  try {
    toml::table doc = toml::parse(text);
    HookEvents events;
    std::vector<Unknown> unknown;
    note_unknown(doc, {"hooks"}, "key", unknown);
    if (const toml::node* h = doc.get("hooks")) {
      const toml::table* t = h->as_table();
      if (!t) throw ReadFail{"invalid type: expected struct HookEventsToml", h->source().begin};
      // This list has to match the read_event calls below. A spelling read there but absent here
      // would work and still be reported as ignored; one listed here but not read would drop its
      // hooks without a word.
      note_unknown(*t, {"PreToolUse",
                        "pre_tool",
                        "PostToolUse",
                        "post_tool",
                        "PreTurn",
                        "pre_turn",
                        "PostTurn",
                        "post_turn",
                        "SessionStart",
                        "session_start",
                        "SessionEnd",
                        "session_end",
                        "PreCompact",
                        "pre_compact",
                        "PostCompact",
                        "post_compact",
                        "UserPromptSubmit",
                        "user_prompt",
                        "PermissionRequest",
                        "permission_request",
                        "MonitorTick",
                        "monitor_tick",
                        "ScheduledTask",
                        "scheduled_task",
                        "Stop",
                        "SubagentStop",
                        "subagent_stop",
                        "PostSetupWorktree",
                        "post_setup_worktree"},
                   "event", unknown);
      events.pre_tool_use = read_event(*t, "PreToolUse", "pre_tool", unknown);
      events.post_tool_use = read_event(*t, "PostToolUse", "post_tool", unknown);
      events.pre_turn = read_event(*t, "PreTurn", "pre_turn", unknown);
      events.post_turn = read_event(*t, "PostTurn", "post_turn", unknown);
      events.session_start = read_event(*t, "SessionStart", "session_start", unknown);
      events.session_end = read_event(*t, "SessionEnd", "session_end", unknown);
      events.pre_compact = read_event(*t, "PreCompact", "pre_compact", unknown);
      events.post_compact = read_event(*t, "PostCompact", "post_compact", unknown);
      events.user_prompt_submit = read_event(*t, "UserPromptSubmit", "user_prompt", unknown);
      events.permission_request =
          read_event(*t, "PermissionRequest", "permission_request", unknown);
      events.monitor_tick = read_event(*t, "MonitorTick", "monitor_tick", unknown);
      events.scheduled_task = read_event(*t, "ScheduledTask", "scheduled_task", unknown);
      // Both words of the other events' short spelling would coincide with no separate name here,
      // so a null second spelling is passed.
      events.stop = read_event(*t, "Stop", nullptr, unknown);
      events.subagent_stop = read_event(*t, "SubagentStop", "subagent_stop", unknown);
      events.post_setup_worktree =
          read_event(*t, "PostSetupWorktree", "post_setup_worktree", unknown);
    }
    if (ignored != nullptr)
      for (const Unknown& u : unknown)
        ignored->push_back(fmt::format("{}: unknown {} at line {} column {} is ignored",
                                       path.string(), u.what, u.at.line, u.at.column));
    return events;
  } catch (const toml::parse_error& e) {
    return std::unexpected(at_position(path, e.description(), e.source().begin));
  } catch (const ReadFail& e) {
    return std::unexpected(at_position(path, e.message, e.at));
  }
}

// None when the home directory is unknown.
std::optional<std::filesystem::path> config_path() {
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".vesk" / "hooks.toml";
}

HookEvents load() {
  // A broken file takes every hook with it, deny hooks too, and a misspelt name drops what it
  // names: the user is told of both.
  std::vector<std::string> ignored;
  HookEvents events = util::notice::read_config_file<HookEvents>(
      config_path(), [&](const std::filesystem::path& p) { return load_from(p, &ignored); });
  // The lambda fills `ignored` while the file is being read, so the notes can go out only after
  // that call has returned.
  for (const auto& line : ignored) util::notice::config_note(line);
  return events;
}

// An unset or empty matcher accepts every tool. Otherwise it is a regular expression that may
// match anywhere in the name: "Edit" also accepts "MultiEdit", while "^Edit$" does not.
bool matcher_matches(const std::optional<std::string>& matcher, std::string_view tool_name) {
  if (!matcher || matcher->empty()) return true;
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(*matcher, opts);
  // A pattern that does not compile, such as "tool[", is compared literally with the whole name.
  // RE2's own error logging is off because this case is handled here.
  if (!re.ok()) return *matcher == tool_name;
  return RE2::PartialMatch(tool_name, re);
}

// Flattens the fitting groups into pairs of command and timeout in seconds, 60 where the file
// gives none. Duplicates stay, so a command listed in two fitting groups runs twice.
std::vector<std::pair<std::string, std::uint64_t>> matching_commands(
    const std::vector<MatcherGroup>& groups, std::string_view tool_name) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& g : groups) {
    if (!matcher_matches(g.matcher, tool_name)) continue;
    for (const auto& h : g.hooks) {
      if (h.is_command) out.emplace_back(h.command, h.timeout.value_or(60));
    }
  }
  return out;
}

}  // namespace config

namespace mod_config {
const HookEvents& config() {
  // Loaded on the first call and kept for the life of the process, so later edits to the file are
  // not picked up. The initialization is thread-safe, and the reference stays valid.
  static const HookEvents events = config::load();
  return events;
}
}  // namespace mod_config

namespace run {

// Splits a command line by shell quoting rules without running a shell: variables, globs and pipes
// stay plain text. Adjacent pieces join, so a "b c"d gives the two words a and b cd. An unclosed
// quote or a trailing backslash gives none.
std::optional<std::vector<std::string>> split_words(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;
  std::size_t i = 0;
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  while (i < s.size()) {
    const char c = s[i];
    if (is_blank(c)) {
      // A moved-from string has an unspecified value, so it is cleared before the next word uses
      // it.
      if (in_word) words.push_back(std::move(cur)), cur.clear(), in_word = false;
      ++i;
      continue;
    }
    // A # opens a comment only where a word would start; a#b remains one word.
    if (c == '#' && !in_word) {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    // Set before the quotes are looked at, so that '' yields an empty word instead of vanishing.
    in_word = true;
    // Nothing is special inside single quotes, not even a backslash, so the text up to the next
    // quote is taken as it is.
    if (c == '\'') {
      auto end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      cur.append(s.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '"') {
      ++i;
      for (;;) {
        if (i >= s.size()) return std::nullopt;
        const char d = s[i];
        if (d == '"') {
          ++i;
          break;
        }
        // Inside double quotes a backslash escapes just these four characters and the newline,
        // which disappears with it. Before anything else it is kept: "a\d" gives a\d, as the
        // backslash falls through to the plain append and the d follows on the next round.
        if (d == '\\' && i + 1 < s.size()) {
          const char e = s[i + 1];
          if (e == '"' || e == '\\' || e == '$' || e == '`') {
            cur += e;
            i += 2;
            continue;
          }
          if (e == '\n') {
            i += 2;
            continue;
          }
        } else if (d == '\\') {
          // A backslash as the last character leaves no room for the closing quote.
          return std::nullopt;
        }
        cur += d;
        ++i;
      }
    } else if (c == '\\') {
      if (i + 1 >= s.size()) return std::nullopt;
      if (s[i + 1] != '\n') cur += s[i + 1];
      i += 2;
    } else {
      cur += c;
      ++i;
    }
  }
  // The last word has no blank after it to push it.
  if (in_word) words.push_back(std::move(cur));
  return words;
}

std::expected<HookDecision, std::string> parse_hook_response(std::string_view text) {
  nlohmann::json j;
  try {
    // Output that is not JSON, such as a bare ok, is an error and not a decision, so before a tool
    // it blocks the call.
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("parse hook JSON: {}", e.what()));
  }
  if (!j.is_object()) return HookDecision{HookDecision::Proceed{}};
  // Checked first, so a false "continue" wins over anything in hookSpecificOutput. Only the
  // boolean counts: the string "false" does not block.
  if (auto c = j.find("continue"); c != j.end() && c->is_boolean() && !c->get<bool>()) {
    std::string reason = "hook blocked execution";
    // "reason" is consulted only when "stopReason" is absent. A stopReason that is not a string
    // leaves the default text in place.
    if (auto s = j.find("stopReason"); s != j.end()) {
      if (s->is_string()) reason = s->get<std::string>();
    } else if (auto r = j.find("reason"); r != j.end() && r->is_string()) {
      reason = r->get<std::string>();
    }
    return HookDecision{HookDecision::Block{std::move(reason)}};
  }
  // "deny" is tested before "updatedInput", so a reply with both blocks. Any other
  // permissionDecision has no effect of its own, and an updatedInput beside it still applies.
  if (auto h = j.find("hookSpecificOutput"); h != j.end() && h->is_object()) {
    if (auto d = h->find("permissionDecision");
        d != h->end() && d->is_string() && d->get<std::string>() == "deny") {
      std::string reason = "hook denied tool";
      if (auto r = h->find("permissionDecisionReason"); r != h->end() && r->is_string()) {
        reason = r->get<std::string>();
      }
      return HookDecision{HookDecision::Block{std::move(reason)}};
    }
    if (auto u = h->find("updatedInput"); u != h->end()) {
      return HookDecision{HookDecision::ReplaceInput{*u}};
    }
  }
  return HookDecision{HookDecision::Proceed{}};
}

std::expected<HookDecision, std::string> run_command_hook(const std::string& command,
                                                          std::uint64_t timeout_secs,
                                                          const nlohmann::json& payload,
                                                          const RunControl& control) {
  auto words = split_words(command);
  if (!words) return std::unexpected(fmt::format("invalid hook command: {}", command));
  if (words->empty()) return std::unexpected(fmt::format("empty hook command: {}", command));
  rt::Command cmd;
  cmd.argv = std::move(*words);
  cmd.in = rt::Stdio::Pipe;
  cmd.input = compact(payload);
  // The timeout is held between 1 second and 2^32 seconds, so 0 becomes 1. The upper bound keeps a
  // huge configured value from overflowing the duration; even in nanoseconds, about 4.3e18, it
  // fits a signed 64-bit count.
  cmd.timeout = std::chrono::seconds(
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(timeout_secs, std::uint64_t{1} << 32)));
  cmd.interrupt = control.interrupt;
  // A hook must not outlive the agent that started it.
  cmd.kill_on_exit = true;
  auto out = rt::run(cmd, control.stop);
  if (!out) return std::unexpected(fmt::format("spawn `{}`: {}", command, out.error().message()));
  // Timeout and interruption are tested before the exit status, since a process stopped for either
  // reason may also report a failure, which would hide the real cause.
  if (out->timed_out) {
    return std::unexpected(fmt::format("hook timed out after {}s: {}", timeout_secs, command));
  }
  if (out->aborted || out->interrupted) {
    return std::unexpected(fmt::format("hook interrupted: {}", command));
  }
  if (!out->status.success()) {
    std::string status;
    if (out->status.code) {
      // Seen as unsigned, a code with the top bit set prints in hexadecimal: -1 becomes
      // 0xffffffff, while 2 stays 2.
      const auto code = static_cast<std::uint32_t>(*out->status.code);
      status = (code & 0x80000000u) ? fmt::format("exit code: 0x{:x}", code)
                                    : fmt::format("exit code: {}", code);
    } else {
      // As the shell reports it: a signal reads as 128 + its number.
      status = fmt::format("exit code: {}", 128 + out->status.signal.value_or(0));
    }
    return std::unexpected(
        fmt::format("hook exited {}: {}", status, trim_ws(util::to_utf8_lossy(out->err))));
  }
  const std::string text = util::to_utf8_lossy(out->out);
  const std::string_view t = trim_ws(text);
  // A hook that exits with 0 and prints nothing but blanks has no objection.
  if (t.empty()) return HookDecision{HookDecision::Proceed{}};
  return parse_hook_response(t);
}

}  // namespace run

// Runs the fitting hooks one after another on the same input. The first block or failure returns
// at once, and the remaining hooks do not run.
PreToolOutcome run_pre_tool(const std::vector<MatcherGroup>& groups, std::string_view tool_name,
                            const nlohmann::json& input, std::string_view tool_use_id,
                            const RunControl& control) {
  PreToolOutcome outcome;
  outcome.input = input;
  for (const auto& [command, timeout] : config::matching_commands(groups, tool_name)) {
    // The payload is rebuilt on each round because an earlier hook may have replaced the input:
    // the second hook sees the first one's version, and the caller gets the last.
    nlohmann::json payload = {{"hook_event_name", "PreToolUse"},
                              {"tool_input", outcome.input},
                              {"tool_name", tool_name},
                              {"tool_use_id", tool_use_id}};
    auto d = run::run_command_hook(command, timeout, payload, control);
    // A hook that cannot start, times out, exits non-zero or prints bad JSON blocks the tool, so a
    // broken deny hook does not let the call through.
    if (!d) {
      outcome.blocked = true;
      outcome.reason = fmt::format("pre_tool hook failed: {}", d.error());
      return outcome;
    }
    if (auto* b = std::get_if<HookDecision::Block>(&d->value)) {
      outcome.blocked = true;
      outcome.reason = std::move(b->reason);
      return outcome;
    }
    if (auto* r = std::get_if<HookDecision::ReplaceInput>(&d->value)) {
      outcome.input = std::move(r->input);
    }
  }
  return outcome;
}

void run_post_tool(const std::vector<MatcherGroup>& groups, std::string_view tool_name,
                   const nlohmann::json& input, std::string_view content, bool is_error,
                   std::string_view tool_use_id, const RunControl& control) {
  const auto commands = config::matching_commands(groups, tool_name);
  // Leaving here avoids copying the tool's input and content into a payload that nobody would
  // receive.
  if (commands.empty()) return;
  const nlohmann::json payload = {{"hook_event_name", "PostToolUse"},
                                  {"tool_input", input},
                                  {"tool_name", tool_name},
                                  {"tool_response", {{"content", content}, {"is_error", is_error}}},
                                  {"tool_use_id", tool_use_id}};
  for (const auto& [command, timeout] : commands) {
    auto d = run::run_command_hook(command, timeout, payload, control);
    // The tool has already run, so a successful hook's decision is dropped, even a block. A
    // failure is just reported, and the remaining hooks still run.
    if (!d) {
      const std::string line =
          fmt::format("\x1b[33mpost_tool hook warning: {}\x1b[0m\n", d.error());
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
  }
}

}  // namespace vesk::hooks
