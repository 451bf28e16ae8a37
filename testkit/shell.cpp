/*
 * Runs external programs through the shell for tests and captures what they print. run_shell does
 * the work for the checkpoint, TOML and tmux helpers, with shell_quote protecting the arguments;
 * git has its own pipe loop because it leaves stderr out of the result. A TmuxServer addresses one
 * private tmux server by its socket name, from start() through run() to the kill in its
 * destructor.
 */
#include "testkit/shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <thread>

#include "testkit/temp_home.h"

namespace testkit {

// Reads until end of file rather than asking for a size, since files under /proc commonly report
// 0. A read error discards the partial text, so an empty result means failure or an empty file.
std::string read_proc(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) text.clear();
    break;
  }
  ::close(fd);
  return text;
}

// The redirect is appended to the text, so in "a; b" it covers only b. The status is the raw wait
// status: exit code 1 arrives as 256. If popen fails, status is left as the caller set it.
std::string run_shell(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = pclose(p);
  if (status != nullptr) *status = st;
  return out;
}

// Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped quote
// and reopens it: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                int* status) {
  std::string cmd = "git -C " + shell_quote(dir.string());
  for (const auto& a : args) cmd += " " + shell_quote(a);
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = pclose(p);
  if (status != nullptr) *status = st;
  return out;
}

bool write_tiny_checkpoint(const std::filesystem::path& dir) {
  const std::filesystem::path generator = source_dir() / "win-tarvo-server/arch/testdata";
  // Starts as a failure, because run_shell leaves it alone when the shell cannot be started.
  int st = -1;
  run_shell("/usr/bin/python3 -c " +
                shell_quote("import sys; sys.path.insert(0, sys.argv[1]); import "
                            "make_dense_checkpoint as g; g.Model('qwen3_bf16', seed=7, "
                            "shape={'vocab': 151936}).write(sys.argv[2])") +
                " " + shell_quote(generator.string()) + " " + shell_quote(dir.string()),
            &st);
  return st == 0 && std::filesystem::exists(dir / "tokenizer.json");
}

std::string tomllib_json(const std::filesystem::path& path) {
  std::string out = run_shell(
      "/usr/bin/python3 -c 'import tomllib,json,sys; "
      "print(json.dumps(tomllib.load(open(sys.argv[1],\"rb\"))))' " +
      shell_quote(path.string()));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline, so a limit of 0 still tests the condition once.
  return cond();
}

TmuxServer::TmuxServer(std::filesystem::path dir, const std::string& tag) : dir_(std::move(dir)) {
  static std::atomic<int> counter{0};
  // The process id separates test processes and the counter separates servers within one, as in
  // "tag-4242-0".
  name_ = tag + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  std::ofstream(dir_ / "tmux.conf") << "set -s escape-time 0\nset -g status off\n";
}

TmuxServer::~TmuxServer() { run("kill-server"); }

std::string TmuxServer::run(const std::string& args) {
  // TMUX is removed so that a test started inside a tmux session is not treated as nested.
  return run_shell("env -u TMUX tmux -L " + name_ + " -f " +
                   shell_quote((dir_ / "tmux.conf").string()) + " " + args);
}

bool TmuxServer::start(const std::string& command, int cols, int rows) {
  const std::string env =
      "env -i HOME=" + shell_quote(dir_.string()) + " PATH=/usr/bin:/bin TERM=screen ";
  // Success is judged by silence: a detached new-session prints nothing, while an error message
  // makes the output non-empty. The command is quoted as one word for this shell and parsed again
  // by the one tmux starts, so the inner quoting of HOME survives.
  return run("new-session -d -x " + std::to_string(cols) + " -y " + std::to_string(rows) +
             " -s t " + shell_quote(env + command))
      .empty();
}

bool TmuxServer::available() {
  int st = 0;
  run_shell("command -v tmux", &st);
  return st == 0;
}

}  // namespace testkit
