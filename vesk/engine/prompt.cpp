// Assembly of the system prompt in its fixed order.
#include "vesk/engine/prompt.h"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "vesk/util/platform.h"
#include "vesk/util/utf8.h"

namespace vesk::engine {

namespace multitask {
// The value is not trimmed, so " 1" counts as off, as does text that is not valid UTF-8. Only
// ASCII letters are lowered, which keeps the result independent of the locale.
bool multitask_enabled() {
  const char* v = std::getenv("VESK_MULTITASK");
  if (!v) return false;
  std::string s(v);
  if (!util::is_valid_utf8(s)) return false;
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s == "1" || s == "true";
}
}  // namespace multitask

namespace prompt {
namespace {

// The OrderWithAndWithoutTools test repeats this text word for word, so the two have to change
// together.
constexpr std::string_view kToolRules =
    "Tool call rules:\n"
    "- Do not invent function syntax like read(path), cat(path), or bash(\"cmd\").\n"
    "- Use read for files, list for directories, grep/glob for search, and bash for shell "
    "commands.\n"
    "- When asked to read files or inspect a directory, use list/read/grep/glob/bash instead of "
    "explaining imaginary APIs.\n";

// The MultitaskSwitch test looks for the first line of this block to tell whether the switch is
// on.
constexpr std::string_view kMultitask =
    "Parallel subagents (multitask):\n"
    "- When a request splits into sub-tasks, prefer ONE `Multitask` tool call over many\n"
    "  Task calls. Its `phases` arg is an ordered list; each phase is a list of tasks\n"
    "  that run CONCURRENTLY; a later phase starts only after the previous one finishes.\n"
    "- Put independent work in the SAME phase (runs in parallel). Order phases only for\n"
    "  TIMING (phase N+1 starts after phase N finishes) — NOT to pass data. A later phase\n"
    "  does NOT receive earlier phases' results; there is no data flow across the barrier.\n"
    "- Forks are read-only: they RESEARCH and REPORT findings, they do not persist writes.\n"
    "  YOU (this turn) receive every <phase> block and do all synthesis/writing yourself.\n"
    "  So don't split a task expecting phase 2 to \"use\" phase 1's output — it can't see it.\n"
    "- Give each task a distinct 3-5 word `description` (it labels its tray row).\n"
    "- Each fork runs in its own worktree; results come back as <phase>/<subagent_result>\n"
    "  blocks — do not poll or wait, they are collected for you.\n";

// Gives nothing for a file that is missing, fails while being read or is not valid UTF-8. An empty
// file gives an empty string instead, and so still gets its heading in the prompt.
std::optional<std::string> read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string s = buf.str();
  if (!util::is_valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace

// The environment variable, the home folder and the rules file are read anew on each call, so an
// edit to RULES.md shows in the next prompt built. `tool_names` is used only when tools are on.
std::string build_system_prompt(const session::Session& session, bool tools_on,
                                const config::IdentityConfig& identity,
                                const std::vector<std::string>& user_context,
                                const std::vector<std::string>& tool_names) {
  std::string s = fmt::format("You are {}, {}.\n", identity.name, identity.tagline);
  // Puts one dash before each entry and leaves line breaks inside it alone, so a mode prompt of
  // several lines becomes a single bullet.
  auto bullets = [&s](const std::vector<std::string>& lines) {
    for (const auto& l : lines) s += fmt::format("- {}\n", l);
  };
  if (tools_on) {
    s += fmt::format("You have access to tools: {}.\n", fmt::join(tool_names, ", "));
    s += kToolRules;
    if (multitask::multitask_enabled()) s += kMultitask;
    bullets(identity.system_rules);
  } else {
    // Chat-only rules replace the system rules rather than add to them. When they are set, a mode
    // prompt, which lives in the system rules, does not appear in a prompt without tools.
    bullets(identity.chat_only_rules.empty() ? identity.system_rules : identity.chat_only_rules);
  }
  if (!user_context.empty()) {
    s += "\nEnvironment facts (use these directly, do not explore to re-discover):\n";
    bullets(user_context);
  }
  s += fmt::format("\nActive Working Directory: {}\n", session.workdir().string());
  // Without a home folder the whole paragraph is left out, rather than naming a path that does not
  // exist.
  if (auto home = platform::home_dir()) {
    s += fmt::format(
        "\nUser Desktop folder: {}\nWhen the user says \"my desktop\" or \"on my desktop\", use "
        "this Desktop path for write/list/read — not the working directory.\n",
        (*home / "Desktop").string());
  }
  // Comes last. The file's text goes in untrimmed with a newline added, so an empty file yields
  // the heading followed by a blank line.
  if (auto rules = read_text(session.workdir() / ".vesk" / "RULES.md")) {
    s += "\nProject Rules:\n";
    s += *rules;
    s += '\n';
  }
  return s;
}

}  // namespace prompt
}  // namespace vesk::engine
