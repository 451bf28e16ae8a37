// The slash commands: the registry of built-in commands, the context every handler receives,
// and the one entry point that runs a command line (a dropped file, a built-in command, a skill,
// a user command, or unknown, in that order).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/config/load.h"
#include "vesk/engine/engine.h"
#include "vesk/git/git_service.h"
#include "vesk/log/insights.h"
#include "vesk/repl/commands/command_registry.h"
#include "vesk/repl/input/input.h"
#include "vesk/session/session.h"
#include "vesk/session/storage.h"
#include "vesk/skills/skills.h"
#include "vesk/tui/event.h"
#include "vesk/tui/input.h"
#include "vesk/util/error.h"
#include "vesk/util/rt/channel.h"

namespace vesk::repl::commands {

// The terminal events of the full-screen session, handed to a command while it runs.
using KeyReceiver = rt::Receiver<tui::Event>;

struct CommandCtx {
  engine::Engine& engine;
  session::Session& session;
  const config::LoadedConfig& config;
  skills::SkillRegistry& skills;
  CommandRegistry& commands;
  std::optional<std::string> args;  // trimmed; absent when nothing but white space follows
  KeyReceiver* keys = nullptr;      // present while the full-screen session owns the terminal

  // One coloured line on standard output: cyan, yellow, red, green.
  void info(std::string_view text) const;
  void warn(std::string_view text) const;
  void error(std::string_view text) const;
  void success(std::string_view text) const;
  // The argument text contains `flag` anywhere.
  bool has_flag(std::string_view flag) const;
  std::optional<std::string> first_arg() const;
};

// Success carries the quit flag.
using Handler = std::function<Result<bool>(CommandCtx)>;

struct CommandDescriptor {
  std::string name;  // with its slash
  std::vector<std::string> aliases;
  std::string description;
  Handler handler;  // empty until the command's module binds it
  bool matches(std::string_view word) const;
};

namespace registry {
// Every built-in command once; the order is not meaningful.
const std::vector<CommandDescriptor>& list_commands();
// Gives the command `name` (with its slash) its handler; false for an unknown name. Meant for
// start-up, before the session runs a command.
bool bind(std::string_view name, Handler handler);
const CommandDescriptor* find(std::string_view word);
// Runs the command that `word` names; none when no command matches.
std::optional<Result<bool>> dispatch(std::string_view word, CommandCtx ctx);
std::string help_text();
}  // namespace registry

namespace help {
// (word, argument text): the word ends at the first Unicode white space; the rest is trimmed
// and absent when empty.
std::pair<std::string, std::optional<std::string>> split_cmd(std::string_view line);
void print_help();
void print_skills(const skills::SkillRegistry& skills);
// Completes the command word of `text` in place; false when nothing matched.
bool handle_tab(std::string& text, const skills::SkillRegistry& skills);
}  // namespace help

// Runs while a model turn is in progress in the full-screen session.
bool is_admin(std::string_view line);
bool command_visible(std::string_view word);

// Keys for interactive command screens: from the session's receiver, or read from the terminal
// itself when there is none.
class KeySource {
 public:
  explicit KeySource(KeyReceiver* keys) : keys_(keys) {
    if (!keys_) handover_.emplace();
  }
  Result<tui::Event> next();

 private:
  KeyReceiver* keys_;
  std::optional<input::handover::Scope> handover_;
  tui::InputDecoder decoder_;
  std::vector<tui::Event> pending_;
};

namespace sanitize {
std::string strip_ansi(std::string_view text);
}
namespace truncate_body {
// At most 8000 bytes; longer text is cut on a character boundary and marked.
std::string cap(std::string_view text);
}  // namespace truncate_body
namespace delegate_frame {
std::string frame_output(std::string_view output, std::string_view bare, std::string_view program);
}

Result<bool> handle_cmd(std::string_view line, engine::Engine& engine, session::Session& session,
                        const config::LoadedConfig& config, skills::SkillRegistry& skills,
                        CommandRegistry& commands, KeyReceiver* keys);

// --- handlers of the built-in commands and their pure parts ---

namespace compact_cmd {
bool is_tool_result_only(const provider::ApiMessage& m);
std::vector<provider::ApiMessage> compact_history(const std::vector<provider::ApiMessage>& msgs);
void handle_compact(session::Session& session);
}  // namespace compact_cmd

namespace export_cmd {
std::string build_chat_markdown(const session::Session& session);
// A leading "~" (alone or before a separator) becomes the home directory.
std::filesystem::path expand_tilde(std::string_view path);
void handle_export(const session::Session& session, const std::optional<std::string>& dest);
Result<std::filesystem::path> copy_recording(const session::Session& session,
                                             const std::optional<std::string>& dest);
}  // namespace export_cmd

namespace trace_cmd {
std::optional<std::uint64_t> parse_n(std::string_view text);
std::string format_event(const nlohmann::json& v);
std::string truncate(std::string_view text);
}  // namespace trace_cmd

namespace events_cmd {
struct Args {
  std::uint64_t n = 50;
  std::optional<std::string> kind;
};
Args parse_args(std::string_view text);
}  // namespace events_cmd

namespace answer_text {
// The first text block of the newest assistant message at index `since` or later; empty when
// it has none, so a turn that answered nothing never passes off an older answer as its own.
std::string last_assistant_text(const session::Session& session, std::size_t since = 0);
}  // namespace answer_text

namespace diff_cmd {
// git's arguments for the /diff argument text; none when the text is not in the grammar.
std::optional<std::vector<std::string>> diff_arguments(const std::optional<std::string>& args);
}  // namespace diff_cmd

namespace commit_cmd {
enum class CommitScope;
struct PrText {
  std::string title;  // empty when the answer held none
  std::string body;
};
// Fence lines dropped, the rest trimmed.
std::string clean_commit_message(std::string_view text);
PrText parse_pr_response(std::string_view text);
}  // namespace commit_cmd

namespace review_cmd {
std::string assemble(std::string_view diff, const git::CommentBundle& comments);
}

namespace bughunter_cmd {
// At most five files, stopping once the text passes 10000 bytes.
std::string code_samples(const std::vector<std::string>& paths,
                         const std::filesystem::path& workdir);
// find's whole argument vector, the program first.
std::vector<std::string> find_arguments(const std::optional<std::string>& arg);
}  // namespace bughunter_cmd

namespace session_cmd {
// One row of a listing: id, title, tag, modification time in seconds; "-" for what is missing.
std::string listing_line(const session::SessionListing& l);
}  // namespace session_cmd

namespace recap_cmd {
namespace storage {
std::filesystem::path recaps_dir(const config::MemoryConfig& memory);
std::uint64_t next_recap_index(std::string_view id, const std::filesystem::path& dir);
std::optional<std::filesystem::path> latest_recap_path(std::string_view id,
                                                       const std::filesystem::path& dir);
// The text after the front matter without its heading; none without front matter.
std::optional<std::string> parse_body(std::string_view text);
}  // namespace storage
// Appends the newest recap of the session unless one already follows its last real prompt.
void inject_on_resume(session::Session& s, const config::MemoryConfig& memory);
}  // namespace recap_cmd

namespace copy_cmd {
// The clipboard programs tried in order.
std::vector<std::vector<std::string>> clipboard_programs();
}  // namespace copy_cmd

namespace monitor_cmd {
std::string truncate(std::string_view text);
}

namespace auto_route_cmd {
// Some word of the argument text is exactly "next".
bool wants_next(std::string_view args);
}  // namespace auto_route_cmd

namespace builtin::request {
// The shortest form that reads back to the same value, without ".0" for a whole number.
std::string number(float v);
// A number, or "default" when absent.
std::string opt(std::optional<float> v);
std::string opt(std::optional<std::uint32_t> v);
}  // namespace builtin::request

namespace builtin::insights {
// Groups of three digits from the right, separated by ",".
std::string commas(std::uint64_t n);
// One switch: its state in three columns, then its key.
std::string row(bool on, std::string_view key);
// The last turn's usage as the tracking switches ask for it; empty when all three are off.
std::string live_usage(const log::insights::config::InsightsConfig& c,
                       const engine::UsageRecord& usage, std::optional<std::uint64_t> duration_ms);
}  // namespace builtin::insights

namespace session_cmd {
void handle_add_dir(session::Session& session, skills::SkillRegistry& skills,
                    CommandRegistry& commands, const std::optional<std::string>& args);
}

}  // namespace vesk::repl::commands
