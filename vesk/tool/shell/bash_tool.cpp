// The `bash` tool: schema, permission check, rewrites, gate, and the foreground and background
// runs.
#include "vesk/tool/shell/bash_tool.h"

#include <fmt/format.h>

#include <cstdlib>

#include "vesk/console/interrupt.h"
#include "vesk/monitor/monitor.h"
#include "vesk/sandbox/policy.h"
#include "vesk/tool/helpers.h"
#include "vesk/tool/registry.h"
#include "vesk/tool/shell/gate.h"
#include "vesk/tool/shell/rewrites.h"
#include "vesk/util/platform.h"
#include "vesk/util/rt/process.h"
#include "vesk/util/utf8.h"

namespace vesk::tool::bash {
namespace {

using nlohmann::json;

constexpr std::string_view kDescription =
    "Execute ONE shell command per call. Returns stdout+stderr. Timeout: 30 s. For long-running "
    "commands (builds, test suites, servers) set background:true — runs without timeout, result "
    "injected on completion. Contract (enforced by validator; violations are rejected, not run): "
    "no unquoted `;` or lone `&` — send separate commands as separate calls; no `$(...)` or "
    "backticks — run the inner command in its own call first; no `<` stdin redirection or "
    "heredocs — pass data as arguments or write a file with the `write` tool. Allowed: pipes "
    "`|`, `&&`, `>` / `2>&1`.";

constexpr std::size_t kDefaultCap = 100000;

class BashTool final : public Tool {
 public:
  std::string_view name() const override { return "bash"; }
  std::string_view description() const override { return kDescription; }
  std::optional<std::string_view> search_hint() const override {
    return "execute shell commands with validators and timeout";
  }
  json input_schema() const override { return schema::schema(); }
  PermissionDecision check_permissions(const json& input) const override {
    auto cmd = helpers::get_str(input, "command");
    if (!cmd) return PermissionDecision::deny(cmd.error().display());
    return check_command(*cmd);
  }
  ToolOutput call(json input, const std::filesystem::path& cwd,
                  std::stop_token stop) const override {
    return run::execute(input, cwd, std::move(stop));
  }
};

bool grep_like(std::string_view c, std::string_view word) {
  const std::string w = std::string(word) + " ";
  return c.starts_with(w) || c.find("| " + w) != std::string_view::npos ||
         c.find("|" + w) != std::string_view::npos;
}

int rank(sandbox::policy::ShellVerdict::Kind k) {
  using Kind = sandbox::policy::ShellVerdict::Kind;
  return k == Kind::Deny ? 2 : k == Kind::Ask ? 1 : 0;
}

}  // namespace

namespace schema {

json schema() {
  return {
      {"type", "object"},
      {"properties",
       {{"command",
         {{"type", "string"},
          {"description",
           "Exactly one shell command (pipes and && allowed; no unquoted ; & $( ) backticks or "
           "<)."}}},
        {"timeout_secs",
         {{"type", "integer"}, {"description", "Override timeout (max 120)."}, {"default", 30}}},
        {"description", {{"type", "string"}, {"description", "Human-readable description."}}},
        {"background",
         {{"type", "boolean"},
          {"description",
           "Run as a background monitor: no timeout, returns a monitor id immediately; output is "
           "injected when the command finishes. Use /monitor to list or cancel."},
          {"default", false}}}}},
      {"required", json::array({"command"})}};
}

}  // namespace schema

namespace cap {

std::size_t max_output_bytes() {
  const char* raw = std::getenv("VESK_BASH_MAX_BYTES");
  if (raw == nullptr) return kDefaultCap;
  std::string_view v(raw);
  const auto b = v.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return kDefaultCap;
  v = v.substr(b, v.find_last_not_of(" \t\r\n\v\f") - b + 1);
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return kDefaultCap;
  std::size_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return kDefaultCap;
    const std::size_t d = static_cast<std::size_t>(c - '0');
    if (n > (SIZE_MAX - d) / 10) return kDefaultCap;
    n = n * 10 + d;
  }
  return n == 0 ? kDefaultCap : n;
}

std::string apply(std::string text, std::size_t cap) {
  if (text.size() <= cap) return text;
  const std::size_t keep = util::head_at_boundary(text, cap).size();
  text.resize(keep);
  text += "\n... (output truncated)";
  return text;
}

}  // namespace cap

namespace exitcode {

std::optional<std::string_view> interpret(std::string_view c, std::int32_t code) {
  if (code == 0) return "success";
  if (code != 1) return std::nullopt;
  const bool counting = c.find("--count") != std::string_view::npos ||
                        c.find(" -c ") != std::string_view::npos || c.ends_with(" -c");
  if ((grep_like(c, "grep") || grep_like(c, "rg")) && !counting) return "no matches found";
  if (c.starts_with("diff ")) return "files differ";
  return std::nullopt;
}

}  // namespace exitcode

namespace exec {

ToolOutput run_command(const std::filesystem::path& cwd, const std::string& command,
                       std::chrono::seconds timeout, std::stop_token stop) {
  const std::size_t limit = cap::max_output_bytes();
  rt::Command cmd = rt::shell_command(platform::bash_program(), command, cwd);
  cmd.timeout = timeout;
  // Past the cap nothing more is kept, only drained; the few extra bytes show that the text
  // went on and let the cut find a character boundary.
  cmd.output_cap = limit > SIZE_MAX - 8 ? limit : limit + 8;
  cmd.interrupt = &repl::input::INTERRUPT_REQUESTED;
  auto r = rt::run(cmd, std::move(stop));
  if (!r) return ToolOutput::err(fmt::format("failed to spawn process: {}", r.error().message()));
  if (r->timed_out) return ToolOutput::err(fmt::format("timed out after {}s", timeout.count()));
  if (r->aborted || r->interrupted) return ToolOutput::err("interrupted");

  std::string text = util::to_utf8_lossy(r->out);
  if (!r->err.empty()) {
    if (!text.empty()) text += '\n';
    text += util::to_utf8_lossy(r->err);
  }
  text = cap::apply(std::move(text), limit);

  std::int32_t code = -1;
  if (r->status.code) {
    code = *r->status.code;
  } else if (r->status.signal) {
    code = 128 + *r->status.signal;
  }
  const auto note = exitcode::interpret(command, code);
  if (!note) {
    return ToolOutput::err(
        fmt::format("exit code {}\n{}", code, text.empty() ? "(no output)" : text));
  }
  if (*note == "success") return ToolOutput::ok(std::move(text));
  return ToolOutput::ok(fmt::format("[{}] {}", *note, text));
}

}  // namespace exec

namespace run {

std::chrono::seconds timeout_of(const json& input) {
  if (input.is_object()) {
    auto it = input.find("timeout_secs");
    if (it != input.end() && it->is_number_integer()) {
      if (it->is_number_unsigned()) {
        return std::chrono::seconds(std::min<std::uint64_t>(it->get<std::uint64_t>(), 120));
      }
      const auto v = it->get<std::int64_t>();
      if (v >= 0) return std::chrono::seconds(std::min<std::int64_t>(v, 120));
    }
  }
  return std::chrono::seconds(30);
}

std::string label_of(const json& input, std::string_view command) {
  if (input.is_object()) {
    auto it = input.find("description");
    if (it != input.end() && it->is_string()) return it->get<std::string>();
  }
  // The first 40 characters, counted as Unicode scalar values.
  std::size_t i = 0, chars = 0;
  while (i < command.size() && chars < 40) {
    ++i;
    while (i < command.size() && (static_cast<unsigned char>(command[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return std::string(command.substr(0, i));
}

ToolOutput execute(const json& input, const std::filesystem::path& cwd, std::stop_token stop) {
  auto sent = helpers::get_str(input, "command");
  if (!sent) return ToolOutput::err(sent.error().display());
  const std::string command = rewrite_command(*sent);
  if (auto refusal = gate::check(command)) return std::move(*refusal);

  const bool background = input.is_object() && input.contains("background") &&
                          input["background"].is_boolean() && input["background"].get<bool>();
  if (background) {
    const auto id = monitor::registry().start(label_of(input, command), command, cwd);
    return ToolOutput::ok(fmt::format(
        "monitor started id={} — output injected when it finishes; /monitor list to inspect, "
        "/monitor cancel {} to stop",
        id, id));
  }
  return exec::run_command(cwd, command, timeout_of(input), std::move(stop));
}

}  // namespace run

PermissionDecision check_command(std::string_view command) {
  using Kind = sandbox::policy::ShellVerdict::Kind;
  // One read of the file serves both verdicts.
  const auto loaded = sandbox::policy::load_policy();
  auto verdict = sandbox::policy::evaluate_shell_with(loaded, command);
  const std::string rewritten = rewrite_command(command);
  if (rewritten != command) {
    auto second = sandbox::policy::evaluate_shell_with(loaded, rewritten);
    if (rank(second.kind) > rank(verdict.kind)) verdict = std::move(second);
  }
  switch (verdict.kind) {
    case Kind::Allow:
      return PermissionDecision::allow();
    case Kind::Deny:
      return PermissionDecision::deny(std::move(verdict.text));
    case Kind::Ask:
      return PermissionDecision::ask(std::move(verdict.text),
                                     {"edit deny/ask patterns in ~/.vesk/sandbox.toml"});
  }
  return PermissionDecision::allow();
}

namespace bash_impl {

std::unique_ptr<Tool> factory() { return std::make_unique<BashTool>(); }

}  // namespace bash_impl

namespace {
const ToolRegistration kRegistration{{&bash_impl::factory}};
}  // namespace

}  // namespace vesk::tool::bash
