// Skill registry.
#include "vesk/skills/skills.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "vesk/util/utf8.h"

extern char** environ;

namespace vesk::skills {

namespace {
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

SkillRegistry SkillRegistry::load(const std::optional<std::filesystem::path>& project_dir) {
  (void)project_dir;
  return SkillRegistry{};
}

const Skill* SkillRegistry::find(std::string_view name) const {
  for (const Skill& s : skills_)
    if (s.name == name) return &s;
  return nullptr;
}

std::vector<const Skill*> SkillRegistry::prefix_matches(std::string_view prefix) const {
  std::vector<const Skill*> out;
  for (const Skill& s : skills_) {
    if (s.name.size() < prefix.size()) continue;
    bool ok = true;
    for (std::size_t i = 0; ok && i < prefix.size(); ++i) ok = lower(s.name[i]) == lower(prefix[i]);
    if (ok) out.push_back(&s);
  }
  return out;
}

std::optional<std::string> SkillRegistry::read_body(const Skill& skill) {
  return util::read_utf8_file(skill.path);
}

void SkillRegistry::reload(const std::filesystem::path& workdir) { *this = load(workdir); }

std::string build_catalog(const SkillRegistry& registry) {
  if (registry.skills().empty()) return {};
  std::string out = "Available skills (type /<name> to invoke):";
  for (const auto& s : registry.skills()) out += "\n- /" + s.name + ": " + s.description;
  return out;
}

namespace command_skill {

std::optional<CommandSkill> load_from_skill_dir(const std::filesystem::path& dir,
                                                std::string_view fallback_description) {
  namespace fs = std::filesystem;
  toml::table t;
  try {
    t = toml::parse_file((dir / "command.toml").string());
  } catch (...) {
    return std::nullopt;
  }
  const auto run = t["run"].value<std::string>();
  if (!run || run->empty()) return std::nullopt;
  const fs::path rel(*run);
  if (rel.is_absolute()) return std::nullopt;
  for (const auto& part : rel)
    if (part == "..") return std::nullopt;
  std::error_code ec;
  if (!fs::exists(dir / rel, ec)) return std::nullopt;
  CommandSkill c;
  c.name = t["name"].value_or(dir.filename().string());
  c.description = t["description"].value_or(std::string(fallback_description));
  c.dir = dir;
  c.run = dir / rel;
  c.interactive = t["interactive"].value_or(false);
  c.args_passthrough = t["args_passthrough"].value_or(false);
  return c;
}

Result<void> run(const CommandSkill& skill, const std::optional<std::string>& args) {
  std::vector<std::string> argv{skill.run.string()};
  if (skill.args_passthrough && args) {
    std::istringstream words(*args);
    for (std::string w; words >> w;) argv.push_back(w);
  }
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, skill.dir.c_str());
  if (!skill.interactive) {
    // Captured and dropped: a command skill's own output is not part of the conversation.
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    return fail(Error::cli("command-skill '" + skill.name + "' failed to launch " +
                           skill.run.string() + ": " + std::strerror(rc)));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string how = WIFEXITED(status)
                                ? "exit status: " + std::to_string(WEXITSTATUS(status))
                                : "signal: " + std::to_string(WTERMSIG(status));
    return fail(Error::cli("command-skill '" + skill.name + "' exited with " + how));
  }
  return {};
}

}  // namespace command_skill

}  // namespace vesk::skills
