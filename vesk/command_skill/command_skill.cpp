#include "vesk/command_skill/command_skill.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <limits>

#include "vesk/util/rt/process.h"
#include "vesk/util/utf8.h"

extern char** environ;

namespace vesk::command_skill {
namespace fs = std::filesystem;

namespace {

bool run_refused(std::string_view run) {
  if (run.empty() || run.front() == '/' || run.front() == '\\') return true;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= run.size(); ++i) {
    if (i < run.size() && run[i] != '/' && run[i] != '\\') continue;
    const std::string_view part = run.substr(start, i - start);
    if (part.empty() || part == "..") return true;
    start = i + 1;
  }
  return false;
}

// A key present with another type refuses the whole file.
template <class T>
bool read_key(const toml::table& t, const char* key, std::optional<T>& out) {
  const toml::node* n = t.get(key);
  if (!n) return true;
  const auto v = n->value_exact<T>();
  if (!v) return false;
  out = *v;
  return true;
}

Error launch_error(const CommandSkill& skill, const std::string& reason) {
  return Error::cli("command-skill '" + skill.name + "' failed to launch " +
                    skill.program.string() + ": " + reason);
}

Error exit_error(const CommandSkill& skill, const rt::ExitStatus& status) {
  return Error::cli("command-skill '" + skill.name + "' exited with " + status.display());
}

// An absolute program path, so that neither PATH nor the changed working directory moves it.
std::string exec_path(const CommandSkill& skill) {
  std::error_code ec;
  const fs::path abs = fs::absolute(skill.program, ec);
  return ec ? skill.program.string() : abs.string();
}

}  // namespace

std::optional<CommandSkill> load_from_skill_dir(const fs::path& dir,
                                                std::string_view fallback_description) {
  const auto text = util::read_utf8_file(dir / "command.toml");
  if (!text) return std::nullopt;
  toml::table doc;
  try {
    doc = toml::parse(*text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  std::optional<std::string> name, description, run;
  std::optional<bool> interactive, passthrough;
  if (!read_key(doc, "name", name) || !read_key(doc, "description", description) ||
      !read_key(doc, "run", run) || !read_key(doc, "interactive", interactive) ||
      !read_key(doc, "args_passthrough", passthrough) || !run || run_refused(*run))
    return std::nullopt;
  const fs::path program = dir / *run;
  std::error_code ec;
  if (!fs::is_regular_file(program, ec)) return std::nullopt;
  CommandSkill c;
  c.name = name ? *name : (dir.has_filename() ? util::to_utf8_lossy(dir.filename().native()) : "");
  c.description = description ? *description : std::string(fallback_description);
  c.program = program;
  c.dir = dir;
  c.interactive = interactive.value_or(true);
  c.args_passthrough = passthrough.value_or(true);
  return c;
}

std::optional<std::vector<std::string>> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else if (c == '\\') {
      if (++i == text.size()) return std::nullopt;
      if (text[i] != '\n') word += text[i];
      in_word = true;
    } else if (c == '\'') {
      const std::size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word += text.substr(i + 1, close - i - 1);
      i = close;
      in_word = true;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i == text.size()) return std::nullopt;
        if (text[i] == '"') break;
        // Inside double quotes a backslash escapes only these; elsewhere it stays.
        if (text[i] == '\\' && i + 1 < text.size() &&
            std::string_view("\"\\$`\n").find(text[i + 1]) != std::string_view::npos) {
          if (text[++i] != '\n') word += text[i];
        } else {
          word += text[i];
        }
      }
      in_word = true;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::vector<std::string> arguments(const CommandSkill& skill,
                                   const std::optional<std::string>& text) {
  if (!skill.args_passthrough || !text) return {};
  if (auto words = split_words(*text)) return *words;
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text->size();) {
    std::size_t n = 0;
    if (i < text->size()) {
      std::size_t next = i;
      if (util::is_white_space(util::next_code_point(*text, next))) n = next - i;
      if (n == 0) {
        i = next;
        continue;
      }
    }
    if (i > start) out.push_back(text->substr(start, i - start));
    if (i == text->size()) break;
    i += n;
    start = i;
  }
  return out;
}

Result<void> run(const CommandSkill& skill, const std::optional<std::string>& text) {
  std::vector<std::string> argv{exec_path(skill)};
  for (auto& a : arguments(skill, text)) argv.push_back(std::move(a));
  return skill.interactive ? run_interactive(argv, skill) : run_captured(argv, skill);
}

Result<void> run_interactive(const std::vector<std::string>& argv, const CommandSkill& skill) {
  // Started in our own process group: a program that reads the terminal must stay in the
  // terminal's foreground group, which a group of its own would leave.
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, skill.dir.c_str());
  std::cout.flush();
  std::cerr.flush();
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(launch_error(skill, Error::io(rc).message()));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  rt::ExitStatus st;
  if (WIFEXITED(status)) st.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) st.signal = WTERMSIG(status);
  if (!st.success()) return fail(exit_error(skill, st));
  return {};
}

Result<void> run_captured(const std::vector<std::string>& argv, const CommandSkill& skill) {
  rt::Command cmd;
  cmd.argv = argv;
  cmd.cwd = skill.dir;
  cmd.in = rt::Stdio::Null;
  cmd.out = rt::Stdio::Pipe;
  cmd.err = rt::Stdio::Pipe;
  cmd.output_cap = std::numeric_limits<std::size_t>::max();
  auto r = rt::run(cmd);
  if (!r) return fail(launch_error(skill, r.error().message()));
  std::string text = util::to_utf8_lossy(r->out);
  const std::string err = util::to_utf8_lossy(r->err);
  if (!err.empty()) {
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    text += err;
  }
  if (!text.empty()) std::cout << text << std::flush;
  if (!r->status.success()) return fail(exit_error(skill, r->status));
  return {};
}

}  // namespace vesk::command_skill
