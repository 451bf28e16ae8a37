// The last check before a shell command runs: the sandbox's deny patterns, a short list of
// destructive fragments, and three validators of shell syntax with their remedy texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/tool/tool.h"

namespace vesk::tool::bash {

namespace policy {
// The first of the built-in fragments found anywhere in the command.
std::optional<std::string_view> is_denied(std::string_view command);
}  // namespace policy

namespace validator {
struct Validation {
  std::optional<std::string> reason;  // none: passed
  bool passed() const { return !reason; }
};
// Metacharacters, substitution, redirection, in that order.
std::vector<Validation> validate(std::string_view command);
std::optional<std::string> shell_metachars(std::string_view command);
}  // namespace validator

namespace validator_redir {
std::optional<std::string> cmd_substitution(std::string_view command);
std::optional<std::string> redirections(std::string_view command);
}  // namespace validator_redir

namespace remedy {
std::string explain(const std::vector<std::string>& reasons);
}  // namespace remedy

namespace gate {
// A refusal (an error output) or none.
std::optional<ToolOutput> check(std::string_view command);
}  // namespace gate

}  // namespace vesk::tool::bash
