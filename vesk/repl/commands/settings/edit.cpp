/*
 * Creates the settings file when it is missing, then runs an editor on it as a child process and
 * waits for it to end. The path is settled first, the file second and the editor last, so a failed
 * write stops the command before an editor starts. Launch and wait failures come back as errors,
 * while an editor that ends badly is only reported on the terminal.
 */
#include "vesk/repl/commands/settings/edit.h"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "vesk/config/paths.h"
#include "vesk/config/save.h"
#include "vesk/session/text.h"
#include "vesk/util/utf8.h"

extern char** environ;

namespace vesk::repl::commands::settings::edit {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> usable(const char* name) {
  const char* v = std::getenv(name);
  // A blank or non-UTF-8 value counts as unset, so VISUAL="   " falls through to EDITOR.
  if (!v || !util::is_valid_utf8(v) || util::trim_white_space(v).empty()) return std::nullopt;
  return std::string(v);
}

}  // namespace

Result<void> ensure_settings_file(const config::LoadedConfig& loaded, const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  // A dangling symlink counts as existing here, so nothing is written through it. A lookup error
  // falls through to the write.
  if (!ec && st.type() != fs::file_type::not_found) return {};
  config::AppConfig copy = loaded.config;
  auto home = config::home_dir();
  const fs::path global = home ? *home / ".vesk/config.toml" : path;
  // Compared component by component, without touching the disk. With no home directory `global` is
  // `path` itself, so the context is dropped then too.
  if (std::equal(path.begin(), path.end(), global.begin(), global.end())) copy.user_context.clear();
  return config::write_config(path, copy);
}

Result<void> edit_settings(const config::LoadedConfig& loaded, bool local) {
  fs::path path;
  if (local) {
    path = loaded.workdir / ".vesk/config.toml";
  } else {
    auto home = config::home_dir();
    if (!home)
      return std::unexpected(Error::config("cannot determine home directory for global config"));
    path = *home / ".vesk/config.toml";
  }
  if (auto made = ensure_settings_file(loaded, path); !made) return made;
  const std::string editor =
      usable("VISUAL").or_else([] { return usable("EDITOR"); }).value_or("nano");
  std::cout << "\x1b[33mEditing settings:\x1b[0m " << path.string() << "\n  editor: " << editor
            << "\n"
            << std::flush;
  std::vector<std::string> words;
  // Split at white space with no shell: "ed --wait" gives two words. The path is added afterwards
  // as one word, so blanks in it survive.
  for (std::string_view w : session::text::split_ws(editor)) words.emplace_back(w);
  words.push_back(path.string());
  // Holds pointers into `words`, which must not change from here until the spawn.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // Same process group and streams as this program: the editor owns the terminal while it runs.
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so `rc` is reported and not errno.
  if (int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ); rc != 0)
    return std::unexpected(Error::io_message(
        fmt::format("failed to launch editor '{}': {}", editor, std::strerror(rc))));
  int status = 0;
  // A signal may interrupt the wait; retrying keeps the child from being left unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(Error::io(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string shown = WIFEXITED(status)
                                  ? fmt::format("exit status: {}", WEXITSTATUS(status))
                                  : fmt::format("signal: {}", WTERMSIG(status));
    std::cout << "\x1b[31meditor exited with status:\x1b[0m " << shown << "\n\n" << std::flush;
    return {};
  }
  std::cout << "\x1b[32mSaved settings file:\x1b[0m " << path.string()
            << "\nRestart vesk or open a new session for startup-time settings to reload.\n\n"
            << std::flush;
  return {};
}

}  // namespace vesk::repl::commands::settings::edit
