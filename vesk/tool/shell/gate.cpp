// The bash gate.
#include "vesk/tool/shell/gate.h"

#include <fmt/format.h>

#include <array>

#include "vesk/sandbox/policy.h"

namespace vesk::tool::bash {

namespace policy {

std::optional<std::string_view> is_denied(std::string_view command) {
  constexpr std::array<std::string_view, 9> kFragments = {
      "dd if=",  ":(){:|:&};:", "mkfs",   "> /dev/sda", "chmod -R 777 /",
      "curl|sh", "wget|sh",     "rmdir ", "unlink "};
  for (std::string_view f : kFragments) {
    if (command.find(f) != std::string_view::npos) return f;
  }
  return std::nullopt;
}

}  // namespace policy

namespace {

constexpr std::string_view kMetachars = "shell metacharacters outside quotes";

// Single quotes flip in every case; double quotes only outside single quotes. Backslashes
// leave both alone.
struct Quotes {
  bool single = false, dbl = false;
  void feed(char c) {
    if (c == '\'') {
      single = !single;
    } else if (c == '"' && !single) {
      dbl = !dbl;
    }
  }
  bool inside() const { return single || dbl; }
};

}  // namespace

namespace validator {

std::optional<std::string> shell_metachars(std::string_view command) {
  Quotes q;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    const bool quoted = q.inside();
    q.feed(c);
    if (quoted || c == '\'' || c == '"') continue;
    if (c == '&') {
      if (i > 0 && command[i - 1] == '>') continue;
      if (i + 1 < command.size() && command[i + 1] == '&') {
        ++i;
        continue;
      }
      return std::string(kMetachars);
    }
    if (c == ';') return std::string(kMetachars);
    // A line break ends a command just as ";" does; after a backslash it only continues the
    // line.
    if (c == '\n' && !(i > 0 && command[i - 1] == '\\')) return std::string(kMetachars);
  }
  return std::nullopt;
}

std::vector<Validation> validate(std::string_view command) {
  return {{shell_metachars(command)},
          {validator_redir::cmd_substitution(command)},
          {validator_redir::redirections(command)}};
}

}  // namespace validator

namespace validator_redir {

std::optional<std::string> cmd_substitution(std::string_view command) {
  if (command.find("$(") != std::string_view::npos || command.find('`') != std::string_view::npos) {
    return "command substitution detected";
  }
  return std::nullopt;
}

std::optional<std::string> redirections(std::string_view command) {
  Quotes q;
  for (char c : command) {
    const bool quoted = q.inside();
    q.feed(c);
    if (!quoted && c == '<') return "input redirection outside quotes";
  }
  return std::nullopt;
}

}  // namespace validator_redir

namespace remedy {

std::string explain(const std::vector<std::string>& reasons) {
  std::string joined;
  for (const auto& r : reasons) {
    if (!joined.empty()) joined += "; ";
    joined += r;
  }
  std::string out = "command flagged: " + joined;
  if (joined.find("input redirection") != std::string::npos) {
    out +=
        "\nThis command was NOT run. Stdin redirection `<` and heredocs (`<<EOF`) are blocked. "
        "Pass data as command-line arguments, or save a script with the `write` tool and run "
        "that file in a separate call. Do NOT resend the same command.";
  } else if (joined.find("metacharacters") != std::string::npos) {
    out +=
        "\nThis command was NOT run. Run one command per call, with no unquoted `;` or `&`. "
        "Split it: send the FIRST command alone now, then the others as separate calls. Pipes "
        "(`|`) and `&&` are allowed. Do NOT resend the same command.";
  }
  if (joined.find("substitution") != std::string::npos) {
    out +=
        "\nThis command was NOT run. Command substitution (`$(...)`, backticks) is blocked. Run "
        "the inner command in its own call, read its output, then use that value literally in "
        "the next call. Do NOT resend the same command.";
  }
  return out;
}

}  // namespace remedy

namespace gate {

std::optional<ToolOutput> check(std::string_view command) {
  const auto verdict = sandbox::policy::evaluate_shell(command);
  if (verdict.kind == sandbox::policy::ShellVerdict::Kind::Deny) {
    return ToolOutput::err(fmt::format("sandbox enforcement: {}", verdict.text));
  }
  if (auto f = policy::is_denied(command)) {
    return ToolOutput::err(fmt::format("blocked by safety policy: contains '{}'", *f));
  }
  std::vector<std::string> reasons;
  for (auto& v : validator::validate(command)) {
    if (v.reason) reasons.push_back(std::move(*v.reason));
  }
  if (reasons.empty()) return std::nullopt;
  return ToolOutput::err(remedy::explain(reasons));
}

}  // namespace gate

}  // namespace vesk::tool::bash
