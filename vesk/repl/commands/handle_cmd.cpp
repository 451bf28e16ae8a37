// The entry point of a slash-command line: a dropped file, a built-in command, a skill (native,
// command skill or delegate program), a user command, or unknown, in that order.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "vesk/command_skill/command_skill.h"
#include "vesk/repl/commands/commands.h"
#include "vesk/repl/commands/text.h"
#include "vesk/session/storage.h"
#include "vesk/ui/ui.h"
#include "vesk/util/utf8.h"

// Turns one input line into either printed text or a model turn, by trying each meaning in order
// and returning at the first match. Paths that involve the model add a user message to the session
// first and then call run_turn_printing, which works on that session. Output of a delegate program
// passes through UTF-8 repair, trimming, escape removal and a size cap before it is framed as such
// a message. Apart from built-ins, whose own result is passed on, a handled line returns false; a
// file or skill body that cannot be read comes back as an error, while other failures are printed
// here.
extern char** environ;

namespace vesk::repl::commands {

namespace fs = std::filesystem;

namespace sanitize {
// Copies the text while leaving out escape sequences of the form ESC [ ... up to their final
// letter or tilde, so "\x1b[31mred\x1b[0m" becomes "red".
std::string strip_ansi(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] != '\x1b') {
      out += t[i++];
      continue;
    }
    if (i + 1 >= t.size()) break;  // a final ESC goes
    if (t[i + 1] == '[') {
      std::size_t k = i + 2;
      while (k < t.size() &&
             !((t[k] >= 'A' && t[k] <= 'Z') || (t[k] >= 'a' && t[k] <= 'z') || t[k] == '~'))
        ++k;
      // Continues after the final character. A sequence that never ends swallows the rest of the
      // text.
      i = k < t.size() ? k + 1 : t.size();
      continue;
    }
    // For example "\x1bM" leaves "M", and in "\x1b\x1b[0m" the second ESC is looked at again and
    // starts a sequence of its own.
    ++i;  // ESC before anything else: the ESC goes, the next character stays (or starts anew)
  }
  return out;
}
}  // namespace sanitize

namespace truncate_body {
std::string cap(std::string_view text) {
  constexpr std::size_t kLimit = 8000;
  // The limit counts bytes, and a text of exactly 8000 is kept whole. A longer one may be cut a
  // little earlier so that no character is split, and the note is added on top of the limit.
  if (text.size() <= kLimit) return std::string(text);
  return fmt::format("{}…\n[skill body truncated at {} bytes]",
                     util::head_at_boundary(text, kLimit), kLimit);
}
}  // namespace truncate_body

namespace delegate_frame {
std::string frame_output(std::string_view output, std::string_view bare, std::string_view program) {
  constexpr std::size_t kLimit = 8000;
  std::string t = sanitize::strip_ansi(text::trim(output));
  // An output with nothing left gives an empty string without a frame, which handle_delegate takes
  // as a sign not to start a turn.
  if (t.empty()) return {};
  // Measured after the escape sequences are gone, so colour codes do not use up the limit.
  if (t.size() > kLimit)
    t = fmt::format("{}…\n[truncated at {} bytes]", util::head_at_boundary(t, kLimit), kLimit);
  return fmt::format("<delegate-output skill=\"/{}\" provider=\"{}\">\n{}\n</delegate-output>",
                     bare, program, t);
}
}  // namespace delegate_frame

namespace {

// A failed turn is printed and not returned, so the callers report the line as handled either way.
void run_turn_printing(engine::Engine& engine, session::Session& session) {
  if (auto r = engine.run_turn(session); !r) ui::error::print_error(r.error());
}

struct Captured {
  std::string out;
  std::string err;
};

// Started directly (no shell), standard input on /dev/null, both outputs read to their end.
Result<Captured> run_delegate(const std::string& program, const std::string& request) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the pipe ends out of other programs. The copies made by dup2 below do not
  // carry the flag, so the child keeps just its standard output and error.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(Error::io(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved first because close may change errno.
    const int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return fail(Error::io(e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // A program that tries to read input gets end of file at once instead of taking the user's
  // keystrokes.
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], STDERR_FILENO);
  // The argument array needs writable character pointers, so the strings are copied into locals
  // that outlive the spawn call. The whole request is a single argument and needs no quoting.
  std::string a0 = program, a1 = "-p", a2 = request;
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  pid_t pid = 0;
  // Looks the program up in PATH. The error number is the return value, not errno, which is why
  // the failure branch uses rc.
  const int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv, environ);
  // The write ends are closed in the parent right after this, on success too; while the parent
  // held them, the reads below would never see end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return fail(Error::io(rc));
  }
  Captured c;
  // Both pipes are watched together. Reading one to its end first could hang for good: a child
  // that fills the other pipe blocks and never closes the first.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&c.out, &c.err};
  int open = 2;
  char buf[8192];
  while (open > 0) {
    // No time limit: this waits as long as a process holds an output open. An interrupting signal
    // just repeats the wait.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      // A hang-up counts as readable, because data may still be in the pipe and the end is seen
      // only when read returns 0.
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[k]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[k].fd);
        // poll skips negative descriptors, so the finished pipe no longer wakes the loop, and the
        // final cleanup does not close it twice.
        fds[k].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  // Collects the child so that it does not remain as a zombie. The exit status is not passed on:
  // output of a program that ends with an error is returned like any other.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return c;
}

Result<bool> handle_delegate(const skills::SkillEntry& skill, const std::string& bare,
                             const std::optional<std::string>& args, engine::Engine& engine,
                             session::Session& session) {
  // Requires a skill that has a delegate; handle_cmd checks this before it calls.
  const std::string& program = *skill.source.delegate;
  if (!args) {
    std::cout << fmt::format("\x1b[33mDelegate:\x1b[0m /{} [{}]  Usage: /{} <request>\n", bare,
                             program, bare)
              << std::flush;
    return false;
  }
  std::cout << fmt::format("\x1b[33m⟫ Delegating to {}…\x1b[0m /{} {}\n", program, bare, *args)
            << std::flush;
  // The program receives the line in its slash form, for example "/name do this", as the one
  // argument after -p.
  auto ran = run_delegate(program, fmt::format("/{} {}", bare, *args));
  if (!ran) {
    ui::error::print_error(
        Error::cli(fmt::format("failed to run `{} -p`: {}", program, ran.error().message())));
    return false;
  }
  // The program may print any bytes, so invalid UTF-8 is replaced before the text enters the
  // session.
  const std::string framed =
      delegate_frame::frame_output(util::to_utf8_lossy(ran->out), bare, program);
  if (!framed.empty()) {
    session.push_user(framed);
    run_turn_printing(engine, session);
  }
  // Error output is shown to the user after the turn and is not added to the session.
  const std::string err = util::to_utf8_lossy(ran->err);
  if (!err.empty()) {
    std::cerr << fmt::format("\x1b[31m{} stderr:\x1b[0m {}\n", program, text::trim(err))
              << std::flush;
  }
  return false;
}

Result<bool> handle_native(const skills::SkillEntry& skill, const std::optional<std::string>& args,
                           engine::Engine& engine, session::Session& session) {
  if (skill.path.has_parent_path()) {
    // A directory that holds a command skill is run directly, with or without arguments, and
    // involves no model turn here.
    if (auto cs = command_skill::load_from_skill_dir(skill.path.parent_path(), skill.description)) {
      // The session is written out before the skill runs; if saving fails, the skill runs all the
      // same.
      if (auto dir = session::sessions_dir()) (void)session::save_to_dir(session, *dir);
      if (auto r = command_skill::run(*cs, args); !r) ui::error::print_error(r.error());
      return false;
    }
  }
  if (!args) {
    std::cout << fmt::format("\x1b[33mSkill:\x1b[0m /{}\n", skill.name)
              << fmt::format("  {}  Path: {}  Usage: /{} <request>\n", skill.description,
                             skill.path.string(), skill.name)
              << std::flush;
    return false;
  }
  auto body = skills::SkillRegistry::read_body(skill);
  if (!body) return fail(Error::cli(fmt::format("cannot read: {}", skill.path.string())));
  // The message carries the skill's instructions, cut at the size cap, followed by the user's
  // request in full.
  session.push_user(fmt::format(
      "Use the skill `{}` from `{}`.\nFollow these skill instructions exactly:\n\n{}\n\nUser "
      "request:\n{}",
      skill.name, skill.path.string(), truncate_body::cap(*body), *args));
  run_turn_printing(engine, session);
  return false;
}

}  // namespace

Result<bool> handle_cmd(std::string_view line, engine::Engine& engine, session::Session& session,
                        const config::LoadedConfig& config, skills::SkillRegistry& skills,
                        CommandRegistry& commands, KeyReceiver* keys) {
  // 1. A file dropped onto the terminal: its path, spaces written as "\ ".
  std::string dropped;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == ' ') {
      dropped += ' ';
      ++i;
    } else {
      dropped += line[i];
    }
  }
  std::error_code ec;
  // The whole line is tried as a path, so an existing file wins over a command of the same
  // spelling. With the error code a line that is no usable path gives false instead of an
  // exception and goes on to the commands.
  if (fs::is_regular_file(fs::path(dropped), ec)) {
    std::cout << "\x1b[32mDetected file drop:\x1b[0m " << dropped << "\n" << std::flush;
    std::ifstream in(dropped, std::ios::binary);
    std::ostringstream ss;
    if (in) ss << in.rdbuf();
    // Looks at the input stream and not at ss: inserting an empty file sets the failure flag on
    // ss, so an empty file is still accepted.
    if (!in || in.bad()) {
      return fail(Error::cli(fmt::format("cannot read dropped file: {}", std::strerror(errno))));
    }
    const std::string content = std::move(ss).str();
    if (!util::is_valid_utf8(content)) {
      return fail(Error::cli("cannot read dropped file: stream did not contain valid UTF-8"));
    }
    session.push_user(fmt::format(
        "I have dropped the file `{}` into the chat. Its content is:\n\n```\n{}\n```\n\nPlease "
        "acknowledge this file and help me with any questions I have about it.",
        dropped, content));
    run_turn_printing(engine, session);
    return false;
  }
  // 2. The word and its arguments.
  auto [word, args] = help::split_cmd(line);
  // Drops the leading slash. The check for an empty word is needed because substr(1) on an empty
  // string throws.
  const std::string bare = word.empty() ? std::string() : word.substr(1);
  // 3. A built-in command; one that this build does not provide gives way to a skill.
  const CommandDescriptor* builtin = registry::find(word);
  if (builtin && (builtin->handler || !skills.find(bare))) {
    auto r =
        registry::dispatch(word, CommandCtx{engine, session, config, skills, commands, args, keys});
    // Handlers may leave their text in the buffer, so it is pushed out before control returns.
    std::cout.flush();
    return std::move(*r);
  }
  // 5. A skill.
  if (const skills::SkillEntry* skill = skills.find(bare)) {
    const skills::SkillEntry copy = *skill;  // the turn may reload the registry
    return copy.source.delegate ? handle_delegate(copy, bare, args, engine, session)
                                : handle_native(copy, args, engine, session);
  }
  // 6. A user command.
  if (const CommandEntry* entry = commands.find(bare)) {
    if (!args) {
      std::cout << fmt::format("\x1b[33mCommand:\x1b[0m /{}\n", entry->name)
                << fmt::format("  {}  Path: {}\n", entry->description, entry->path.string())
                << std::flush;
      return false;
    }
    session.push_user(CommandRegistry::render(*entry, *args));
    run_turn_printing(engine, session);
    return false;
  }
  // 7. Unknown.
  ui::error::print_error(Error::cli(fmt::format("unknown command: {} (try /help)", word)));
  std::cout.flush();
  return false;
}

}  // namespace vesk::repl::commands
