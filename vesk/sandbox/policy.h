// The user's sandbox file (~/.vesk/sandbox.toml): deny and ask patterns for shell commands and
// the hosts the network tools may reach, and the classification of a shell command by them.
#pragma once

#include <re2/re2.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::sandbox {

namespace policy {

// The file as it was read: each list in file order, exactly as written.
struct SandboxPolicy {
  std::vector<std::string> deny;
  std::vector<std::string> ask;
  std::vector<std::string> network_allow;
  bool operator==(const SandboxPolicy&) const = default;
};

// A policy and, when a file exists that cannot be read or parsed, why: such a file refuses
// everything rather than counting as an empty policy.
struct PolicyLoad {
  SandboxPolicy policy;
  std::optional<std::string> invalid;  // "sandbox policy {path} is invalid: {reason}"
};

std::optional<std::filesystem::path> policy_path();
// Reads the file afresh on every call. No home directory or no file: the empty policy.
PolicyLoad load_policy();
PolicyLoad load_policy_from(const std::filesystem::path& path);
PolicyLoad parse_policy(std::string_view text, const std::filesystem::path& path);

struct ShellVerdict {
  enum class Kind { Allow, Ask, Deny };
  Kind kind = Kind::Allow;
  // Deny: "sandbox deny: matches '{}'" (or the invalid-file text); Ask: "sandbox ask: command
  // matches '{}'".
  std::string text;
  bool operator==(const ShellVerdict&) const = default;
};

ShellVerdict evaluate_shell(std::string_view command);
ShellVerdict evaluate_shell_with(const PolicyLoad& loaded, std::string_view command);

// The refusal that every network host meets while the file exists but does not read (the
// network tools ask this before their host list): none when the file is fine or absent.
std::optional<std::string> invalid_policy_refusal();

// Whether `host` equals `entry` or ends with "." and `entry`, byte for byte.
bool host_matches(std::string_view host, std::string_view entry);

// An empty `network_allow` admits every host; otherwise some entry must match. A file that
// exists but does not read admits none.
bool allows_network_host(std::string_view host);
bool allows_network_host_with(const PolicyLoad& loaded, std::string_view host);

// Why the network tools may not contact `host`: the invalid-file text, or "network access
// denied for host '{}' (sandbox policy)"; none when the policy admits it.
std::optional<std::string> network_refusal(std::string_view host);
std::optional<std::string> network_refusal_with(const PolicyLoad& loaded, std::string_view host);

}  // namespace policy

namespace classifier {

// The wrappers sudo, env, command, exec, nohup, time and nice: each runs the command after it.
bool is_wrapper(std::string_view word);
// Whether the wrapper's option takes the next word as its value (sudo -u USER, nice -n 5).
bool wrapper_takes_value(std::string_view wrapper, std::string_view option);

// Split at "&&", "||" and ";" (quotes not considered), trimmed, empty pieces dropped; the
// whole command trimmed when nothing remains.
std::vector<std::string> split_compound(std::string_view command);

// Each "*" becomes ".*", everything else stands for itself; a single trailing " *" becomes
// "( .*)?"; the whole is "(?s)^...$". The error is RE2's text.
std::expected<std::unique_ptr<RE2>, std::string> pattern_to_regex(std::string_view pattern);

// Whether the trimmed pattern matches the whole of the trimmed text.
bool matches_text(std::string_view pattern, std::string_view text);

// Whether the pattern matches the segment, or any of its lines or pipeline stages, or one of
// those with leading NAME=value words, the wrappers sudo, env, command, exec, nohup, time and
// nice (with their options) and an opening "(" taken off.
bool matches_pattern(std::string_view pattern, std::string_view segment);

// The simple commands of a command line: the compound pieces, then their lines, then their
// pipeline stages; trimmed, none empty. The whole command (trimmed) when it has none.
std::vector<std::string> shell_stages(std::string_view command);

// `stage` with its leading assignments, wrappers and opening parentheses removed (and the
// closing parentheses that went with them).
std::string strip_wrappers(std::string_view stage);

}  // namespace classifier

}  // namespace vesk::sandbox
