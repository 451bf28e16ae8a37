// The permission decision and the rule record's save.
#include "vesk/permissions/permissions.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "vesk/permissions/file_uses.h"
#include "vesk/permissions/shell_reading.h"
#include "vesk/sandbox/policy.h"
#include "vesk/util/path.h"
#include "vesk/util/platform.h"
#include "vesk/util/text_case.h"
#include "vesk/util/utf8.h"

namespace vesk::permissions {
namespace fs = std::filesystem;

std::optional<PermissionMode> permission_mode_from_str(std::string_view t) {
  if (t == "ask") return PermissionMode::Ask;
  if (t == "accept-edits" || t == "acceptEdits") return PermissionMode::AcceptEdits;
  if (t == "auto") return PermissionMode::Auto;
  if (t == "bypass" || t == "bypass-permissions") return PermissionMode::Bypass;
  return std::nullopt;
}

std::string_view to_string(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::Ask:
      return "ask";
    case PermissionMode::AcceptEdits:
      return "accept-edits";
    case PermissionMode::Auto:
      return "auto";
    case PermissionMode::Bypass:
      return "bypass";
  }
  return "ask";
}

std::optional<AgentMode> agent_mode_from_str(std::string_view t) {
  if (t == "ask") return AgentMode::Ask;
  if (t == "build") return AgentMode::Build;
  if (t == "plan" || t == "plan-readonly") return AgentMode::Plan;
  if (t == "debug") return AgentMode::Debug;
  if (t == "review") return AgentMode::Review;
  if (t == "fast-local" || t == "fastlocal") return AgentMode::FastLocal;
  if (t == "yolo") return AgentMode::Yolo;
  return std::nullopt;
}

std::string_view label(AgentMode mode) {
  constexpr std::array<std::string_view, 7> k = {"ASK",    "BUILD", "PLAN", "DEBUG",
                                                 "REVIEW", "FAST",  "YOLO"};
  return k[static_cast<std::size_t>(mode)];
}

AgentMode cycle(AgentMode mode) {
  return mode == AgentMode::Yolo ? AgentMode::Ask
                                 : static_cast<AgentMode>(static_cast<int>(mode) + 1);
}

AgentMode from_permission_mode(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::Ask:
      return AgentMode::Ask;
    case PermissionMode::AcceptEdits:
      return AgentMode::Build;
    case PermissionMode::Auto:
      return AgentMode::FastLocal;
    case PermissionMode::Bypass:
      return AgentMode::Yolo;
  }
  return AgentMode::Ask;
}

PermissionMode permission_mode_of(AgentMode mode) {
  switch (mode) {
    case AgentMode::Build:
      return PermissionMode::AcceptEdits;
    case AgentMode::FastLocal:
      return PermissionMode::Auto;
    case AgentMode::Yolo:
      return PermissionMode::Bypass;
    default:
      return PermissionMode::Ask;
  }
}

bool is_write_tool(std::string_view n) {
  constexpr std::array<std::string_view, 9> k = {"edit",        "write",       "multi_edit",
                                                 "lsp_rename",  "todo_write",  "apply_patch",
                                                 "task_create", "task_update", "notebook_edit"};
  return std::find(k.begin(), k.end(), n) != k.end();
}

bool PermissionRules::add_allow(std::string rule) {
  if (std::find(allow.begin(), allow.end(), rule) != allow.end()) return false;
  allow.push_back(std::move(rule));
  return true;
}

bool PermissionRules::add_deny(std::string rule) {
  if (std::find(deny.begin(), deny.end(), rule) != deny.end()) return false;
  deny.push_back(std::move(rule));
  return true;
}

namespace {

std::string string_field(const nlohmann::json& input, const char* key) {
  if (!input.is_object()) return {};
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The file a file tool's call names: "path", else "file_path", as the tools read it.
std::string path_field(const nlohmann::json& input) {
  if (input.is_object()) {
    auto it = input.find("path");
    if (it != input.end() && it->is_string()) return it->get<std::string>();
  }
  return string_field(input, "file_path");
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x < 0x80 && y < 0x80) {
      if (std::tolower(x) != std::tolower(y)) return false;
    } else if (x != y) {
      return false;
    }
  }
  return true;
}

std::optional<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

}  // namespace

std::string capitalize(std::string_view text) {
  if (text.empty()) return {};
  // The first character alone; a text that does not start with a well-formed one is kept.
  const auto lead = static_cast<unsigned char>(text[0]);
  const std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (n > text.size() || !util::is_valid_utf8(text.substr(0, n))) return std::string(text);
  return util::upper_full(text.substr(0, n)) + std::string(text.substr(n));
}

std::string format_call(std::string_view tool, const nlohmann::json& input) {
  std::string arg;
  if (tool == "bash") {
    arg = string_field(input, "command");
  } else if (tool == "write" || tool == "read" || tool == "edit") {
    arg = path_field(input);
  } else if (tool == "glob" || tool == "grep") {
    arg = string_field(input, "pattern");
  }
  return fmt::format("{}({})", capitalize(tool), arg);
}

bool matches_pattern(std::string_view rule, std::string_view tool, std::string_view call) {
  if (ascii_iequal(rule, tool)) return true;
  if (rule == capitalize(tool) + "(*)") return true;
  if (!rule.empty() && rule.back() == '*') {
    return call.starts_with(rule.substr(0, rule.size() - 1));
  }
  // Rules are written closed, "Bash(curl*)", as often as open, "Bash(curl*": a "*" that only
  // the closing parenthesis follows is the same prefix. Read as an exact call it would match
  // nothing, and a deny rule that matches nothing lets through the very call it names.
  if (rule.ends_with("*)")) return call.starts_with(rule.substr(0, rule.size() - 2));
  return rule == call;
}

bool write_outside(std::string_view path, const std::optional<fs::path>& cwd) {
  const fs::path given(path);
  // A relative or "~" path is judged where the file tools will write it: expanded as they
  // expand it (".." folded into the directories it names), then with the links of its existing
  // part resolved. Absolute paths keep the stricter rule below (they must exist to be inside).
  const bool placed = !given.is_absolute();
  if (placed && !cwd) return true;
  const fs::path p = placed ? util::expand_path(path, *cwd) : given;
  auto resolved = [&]() -> std::optional<fs::path> {
    if (!placed) return canonical_of(p);
    std::error_code ec;
    fs::path w = fs::weakly_canonical(p, ec);
    if (ec) return std::nullopt;
    return w;
  };
  const std::string text = p.string();
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (!ec) {
    auto ct = canonical_of(tmp);
    auto cp = resolved();
    if (ct && cp && util::is_within(*cp, *ct)) return false;
  }
  if (text == "/tmp" || text == "/var/tmp" || text.starts_with("/tmp/") ||
      text.starts_with("/var/tmp/")) {
    // A link under /tmp that leads elsewhere is judged by where it leads.
    if (!placed) return false;
    auto cp = resolved();
    if (cp && (util::is_within(*cp, "/tmp") || util::is_within(*cp, "/var/tmp"))) return false;
  }
  if (!cwd) return true;
  auto cp = resolved();
  auto cw = canonical_of(*cwd);
  if (!cp || !cw) return true;
  return !util::is_within(*cp, *cw);
}

bool is_destructive(std::string_view tool, const nlohmann::json& input,
                    const std::optional<fs::path>& cwd) {
  if (tool == "bash") {
    const std::string cmd = string_field(input, "command");
    constexpr std::array<std::string_view, 9> k = {"rm ", "rmdir", "mv ",  "dd ", "mkfs",
                                                   "> /", "sudo",  "curl", "wget"};
    return std::any_of(k.begin(), k.end(),
                       [&](std::string_view f) { return cmd.find(f) != std::string::npos; });
  }
  if (tool == "write") return write_outside(path_field(input), cwd);
  return false;
}

namespace {

// A rule that names calls by their argument, rather than the bare tool or the tool as a whole.
bool is_call_pattern(std::string_view rule, std::string_view tool) {
  return !ascii_iequal(rule, tool) && rule != capitalize(tool) + "(*)";
}

// A shell command line is several commands: an allow pattern admits it only when it admits every
// one of them.
bool shell_allow_matches(std::string_view rule, const nlohmann::json& input) {
  const std::string command = string_field(input, "command");
  for (const auto& s : sandbox::classifier::shell_stages(command)) {
    if (!matches_pattern(rule, "bash", fmt::format("Bash({})", s))) return false;
  }
  return true;
}

// A deny pattern refuses the line when it matches the line as written, or one of its simple
// commands as written (with or without its wrappers). The commands are split where the shell
// splits them, so a separator inside quotes is text, not a second command.
bool shell_deny_matches_text(std::string_view rule, const std::string& call,
                             const nlohmann::json& input) {
  if (matches_pattern(rule, "bash", call)) return true;
  auto matches = [&](std::string_view text) {
    return matches_pattern(rule, "bash", fmt::format("Bash({})", text));
  };
  for (const auto& s : shell_reading::simple_commands(string_field(input, "command"))) {
    if (matches(s) || matches(sandbox::classifier::strip_wrappers(s))) return true;
  }
  return false;
}

// Whether a deny rule covers a call: for certain, possibly (the call cannot be read with
// certainty, and what can be read does not rule the match out), or not at all.
enum class Cover { No, Maybe, Yes };

// A call pattern against a formatted call of which only `known` is certain: anything may follow.
Cover covers_prefix(std::string_view rule, std::string_view known) {
  std::string_view prefix;
  if (!rule.empty() && rule.back() == '*') {
    prefix = rule.substr(0, rule.size() - 1);
  } else if (rule.ends_with("*)")) {
    prefix = rule.substr(0, rule.size() - 2);
  } else {
    // A formatted call always ends in its closing parenthesis.
    return rule.starts_with(known) && rule.ends_with(')') ? Cover::Maybe : Cover::No;
  }
  if (known.starts_with(prefix)) return Cover::Yes;
  return prefix.starts_with(known) ? Cover::Maybe : Cover::No;
}

// What the deny rules are matched against beyond the formatted call, read once per call: the
// commands of a shell line, or the formatted calls of every spelling of a file tool's path.
struct CallReadings {
  std::vector<shell_reading::CommandForm> commands;
  std::vector<std::string> path_calls;
};

// Each command of the line as the shell will run it (see shell_reading), so that quoting, a
// path, a wrapper or a nested shell does not hide a command from the rule that names it.
Cover shell_deny_cover(std::string_view rule, const std::string& call, const nlohmann::json& input,
                       const CallReadings& readings) {
  if (shell_deny_matches_text(rule, call, input)) return Cover::Yes;
  Cover best = Cover::No;
  for (const auto& f : readings.commands) {
    if (f.exact) {
      if (matches_pattern(rule, "bash", fmt::format("Bash({})", f.text))) return Cover::Yes;
      continue;
    }
    const Cover c = covers_prefix(rule, "Bash(" + f.text);
    if (c == Cover::Yes) return c;
    if (c == Cover::Maybe) best = c;
  }
  return best;
}

// The spellings of the file a file tool will open: as given, with "." and ".." folded, and with
// the links of its existing part resolved; each relative to the project when it lies inside,
// else absolute. Every spelling of one file thus meets the rules that name it.
std::vector<std::string> path_spellings(const std::string& given,
                                        const std::optional<fs::path>& cwd) {
  std::vector<std::string> out{given};
  auto add = [&](std::string s) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  };
  auto place = [&](const fs::path& p, const std::optional<fs::path>& root) {
    if (root) {
      if (util::is_within(p, *root)) {
        const fs::path rel = p.lexically_relative(*root);
        return rel.empty() || rel == "." ? std::string(".") : rel.generic_string();
      }
    }
    return p.generic_string();
  };
  if (given.empty()) return out;
  const fs::path lexical = cwd ? util::expand_path(given, *cwd) : util::normalize(fs::path(given));
  const std::optional<fs::path> root =
      cwd ? std::optional<fs::path>(util::normalize(*cwd)) : std::nullopt;
  add(place(lexical, root));
  if (lexical.is_absolute()) {
    // Where a write through a link lands, also when the link's target does not exist yet.
    if (const auto linked = util::resolve_links(lexical)) {
      std::optional<fs::path> real_root;
      if (cwd) real_root = canonical_of(*cwd);
      add(place(*linked, real_root ? real_root : root));
    }
  }
  return out;
}

bool is_path_tool(std::string_view tool) {
  return tool == "write" || tool == "read" || tool == "edit";
}

CallReadings read_call(std::string_view tool, const nlohmann::json& input,
                       const std::optional<fs::path>& cwd) {
  CallReadings r;
  if (tool == "bash") r.commands = shell_reading::command_forms(string_field(input, "command"));
  if (is_path_tool(tool)) {
    for (const auto& p : path_spellings(path_field(input), cwd)) {
      r.path_calls.push_back(fmt::format("{}({})", capitalize(tool), p));
    }
  }
  return r;
}

Cover deny_cover(std::string_view rule, std::string_view tool, const std::string& call,
                 const nlohmann::json& input, const CallReadings& readings) {
  if (!is_call_pattern(rule, tool))
    return matches_pattern(rule, tool, call) ? Cover::Yes : Cover::No;
  if (tool == "bash") return shell_deny_cover(rule, call, input, readings);
  if (is_path_tool(tool)) {
    for (const auto& c : readings.path_calls) {
      if (matches_pattern(rule, tool, c)) return Cover::Yes;
    }
    return Cover::No;
  }
  return matches_pattern(rule, tool, call) ? Cover::Yes : Cover::No;
}

// The tools whose rules name files for `access`: reads meet the read rules, changes the write
// and the edit rules.
std::vector<std::string_view> rule_tools(FileAccess access) {
  if (access == FileAccess::Read) return {"read"};
  return {"write", "edit"};
}

// Whether `rule` could name some file of `tool`'s calls: its tool-wide form, an exact call or a
// prefix of one. A bare tool name stands for the tool, not for its files.
bool may_name_files(std::string_view rule, std::string_view tool) {
  if (ascii_iequal(rule, tool)) return false;
  const std::string open = capitalize(tool) + "(";
  std::string_view prefix = rule;
  if (!rule.empty() && rule.back() == '*') {
    prefix.remove_suffix(1);
  } else if (rule.ends_with("*)")) {
    prefix.remove_suffix(2);
  } else {
    return rule.starts_with(open);
  }
  return prefix.starts_with(open) || std::string_view(open).starts_with(prefix);
}

bool allow_matches(std::string_view rule, std::string_view tool, const std::string& call,
                   const nlohmann::json& input) {
  if (tool == "bash" && is_call_pattern(rule, tool)) return shell_allow_matches(rule, input);
  return matches_pattern(rule, tool, call);
}

}  // namespace

bool deny_rules_may_name(const PermissionRules& rules, FileAccess access) {
  for (std::string_view tool : rule_tools(access)) {
    for (const auto& rule : rules.deny) {
      if (may_name_files(rule, tool)) return true;
    }
  }
  return false;
}

bool deny_rules_name(const PermissionRules& rules, FileAccess access, std::string_view path,
                     const std::optional<fs::path>& cwd) {
  if (path.empty() || !deny_rules_may_name(rules, access)) return false;
  const std::vector<std::string> spellings = path_spellings(std::string(path), cwd);
  for (std::string_view tool : rule_tools(access)) {
    for (const auto& rule : rules.deny) {
      if (!may_name_files(rule, tool)) continue;
      for (const auto& s : spellings) {
        if (matches_pattern(rule, tool, fmt::format("{}({})", capitalize(tool), s))) return true;
      }
    }
  }
  return false;
}

CheckOutcome check(const PermissionRules& rules, AgentMode agent_mode, std::string_view tool,
                   const nlohmann::json& input, const std::optional<fs::path>& cwd) {
  const std::string call = format_call(tool, input);
  if (agent_mode == AgentMode::Plan || agent_mode == AgentMode::Review) {
    if (is_write_tool(tool) || (tool == "bash" && is_destructive(tool, input, cwd))) {
      return CheckOutcome::Deny;
    }
  }
  bool maybe_denied = false;
  const CallReadings readings = rules.deny.empty() ? CallReadings{} : read_call(tool, input, cwd);
  for (const auto& r : rules.deny) {
    const Cover c = deny_cover(r, tool, call, input, readings);
    if (c == Cover::Yes) return CheckOutcome::Deny;
    maybe_denied = maybe_denied || c == Cover::Maybe;
  }
  if (!rules.deny.empty()) {
    for (const FileUse& use : file_uses(tool, input)) {
      if ((use.changes && deny_rules_name(rules, FileAccess::Change, use.path, cwd)) ||
          (use.reads && deny_rules_name(rules, FileAccess::Read, use.path, cwd))) {
        return CheckOutcome::Deny;
      }
    }
  }
  // A call that a deny rule may cover is never let through unasked.
  if (maybe_denied) {
    return rules.mode == PermissionMode::Ask ? CheckOutcome::Ask : CheckOutcome::Deny;
  }
  for (const auto& r : rules.allow) {
    if (allow_matches(r, tool, call, input)) return CheckOutcome::Allow;
  }
  switch (rules.mode) {
    case PermissionMode::Ask:
      return CheckOutcome::Ask;
    case PermissionMode::AcceptEdits:
      return tool == "bash" ? CheckOutcome::Ask : CheckOutcome::Allow;
    case PermissionMode::Auto:
      return is_destructive(tool, input, cwd) ? CheckOutcome::Ask : CheckOutcome::Allow;
    case PermissionMode::Bypass:
      return CheckOutcome::Allow;
  }
  return CheckOutcome::Ask;
}

}  // namespace vesk::permissions
