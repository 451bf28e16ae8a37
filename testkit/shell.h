// Running shell commands from tests that drive outside programs (tmux, git, diff).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testkit {

// Runs `cmd` under /bin/sh with stderr joined to stdout and returns what it printed; the wait
// status goes to `status` when given.
std::string run_shell(const std::string& cmd, int* status = nullptr);

// `s` as one single-quoted shell word.
std::string shell_quote(const std::string& s);

// What Debian's Python TOML reader makes of the file at `path`, as one line of JSON (its error
// text when it cannot read it).
std::string tomllib_json(const std::filesystem::path& path);

// `git -C dir args...`: what it printed on standard output (its errors go to the test's own
// standard error); the wait status goes to `status` when given.
std::string git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                int* status = nullptr);

// The tiny test checkpoint of the inference server's generator (a Qwen 3 dense model with the
// real tokenizer files) written to `dir`; false when the generator or its tokenizer files are
// missing.
bool write_tiny_checkpoint(const std::filesystem::path& dir);

// The text of a file under /proc, or "" when it cannot be read: a process that ends while its
// entry is read fails the read (ESRCH), which the stream readers would throw.
std::string read_proc(const std::filesystem::path& path);

// Polls `cond` every 20 ms until it holds or `limit` passes; the last answer is returned.
bool eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::seconds(15));

}  // namespace testkit

namespace testkit {

// A private tmux server (its own socket name; escape-time 0, no status line) for tests that
// drive a program through a real terminal. Killed on destruction.
class TmuxServer {
 public:
  // `dir` holds the server's configuration and is the sessions' HOME; `tag` names the socket.
  TmuxServer(std::filesystem::path dir, const std::string& tag);
  ~TmuxServer();
  TmuxServer(const TmuxServer&) = delete;
  TmuxServer& operator=(const TmuxServer&) = delete;

  // One tmux command against this server; its output (empty on success for most commands).
  std::string run(const std::string& args);
  // Starts session "t" of cols x rows running `command` with only HOME, PATH=/usr/bin:/bin and
  // TERM=screen in its environment.
  bool start(const std::string& command, int cols, int rows);

  static bool available();

 private:
  std::filesystem::path dir_;
  std::string name_;
};

}  // namespace testkit
