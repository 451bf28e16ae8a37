// The real server program: usage errors, the missing-model text and the bind failure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "testkit/temp_home.h"

// Starts the built server binary as a separate process and checks its exit status and printed
// text. Runs that should end by themselves go through run_server, which waits and collects the
// output; servers that should stay up go through Background, which polls the output file for the
// bound port and kills the process at the end. BusyPort supplies an occupied port, which also
// serves as a quick way to make a server stop right after its banner.
extern char** environ;

namespace {

const char kUsage[] =
    "Usage: win-tarvo-server [--host HOST] [--port PORT] [--model MODEL] [--config PATH]\n"
    "  --host     bind address       (default: 127.0.0.1)\n"
    "  --port     listen port        (default: 8765)\n"
    "  --model    model name/path    (required if no config)\n"
    "  --config   config file path   (key = value lines)\n"
    "       win-tarvo-server train --train --model MODEL --data DIR [trainer options]\n"
    "       win-tarvo-server fuse --model MODEL --adapter-path DIR --save-path DIR\n";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the server with `args` (already shell-quoted) and `env` assignments in front, bounded in
// time.
Outcome run_server(const std::string& args, const std::string& env = "") {
  testkit::TempDir dir;
  std::string out = (dir.path() / "out").string(), err = (dir.path() / "err").string();
  // `env` is glued straight onto the command, so a caller's assignment must end with a space. A
  // run cut off by timeout exits with 124, which cannot pass for the status 1 that the tests
  // expect.
  std::string cmd = env + "timeout 20 " + std::string(QETA_BINARY_DIR) + "/win-tarvo-server " +
                    args + " >" + out + " 2>" + err + " </dev/null";
  Outcome r;
  int raw = std::system(cmd.c_str());
  // system() returns a wait status, not an exit code; -1 stands for a shell that did not exit
  // normally.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = testkit::read_file(out);
  r.err = testkit::read_file(err);
  return r;
}

TEST(EntryPoint, NoModelIsAUsageError) {
  Outcome r = run_server("");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string("Error: --model is required\n") + kUsage);
  EXPECT_EQ(r.out, "");
}

TEST(EntryPoint, UnknownWordsAndMissingValues) {
  // An option without its value is reported like an unknown word, and so is `--port=9000`, since
  // option and value must be separate words.
  for (const char* args : {"--model", "--port=9000", "-h", "--help", "--host 0.0.0.0 --model"}) {
    Outcome r = run_server(args);
    std::string last = std::string(args).substr(std::string(args).rfind(' ') + 1);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.err, "Unknown argument: " + last + "\n" + kUsage) << args;
  }
}

TEST(EntryPoint, PortValuesOutsideTheRangeOrWithoutDigitsAreRefused) {
  // 65536 is the first number past the range, and the last value does not fit in 64 bits either.
  for (const char* value : {"70000", "65536", "-1", "abc", "", "99999999999999999999"}) {
    // The single quotes keep the empty value as an argument of its own; without them the shell
    // would drop it and --port would have no value.
    Outcome r = run_server("--model /nowhere/tiny --port '" + std::string(value) + "'");
    EXPECT_EQ(r.status, 1) << value;
    EXPECT_EQ(r.err, "Error: --port wants a port number from 0 to 65535, not \"" +
                         std::string(value) + "\"\n")
        << value;
    EXPECT_EQ(r.out, "") << value;
  }
  testkit::TempDir dir;
  // A port from the config file is checked too, but is refused with a different message, which
  // shows the parsed number.
  testkit::write_file(dir.path() / "c.conf", "port = 70000\nmodel = /nowhere/tiny\n");
  Outcome r = run_server("--config " + (dir.path() / "c.conf").string());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: port 70000 is outside 0 to 65535\n");
}

TEST(EntryPoint, MalformedConfigNumberEndsTheStartUp) {
  testkit::TempDir dir;
  testkit::write_file(dir.path() / "c.conf", "port = abc\n");
  Outcome r = run_server("--config " + (dir.path() / "c.conf").string());
  // The malformed port ends the start-up before the model check.
  EXPECT_EQ(r.status, 1);
  // This is the bare text that libstdc++ puts in the exception std::stoi throws when there are no
  // digits; no usage text follows it.
  EXPECT_EQ(r.err, "stoi\n");
}

// A loopback port held by a listening socket, so the server's bind fails at once.
struct BusyPort {
  BusyPort() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port is left at zero, so bind lets the system pick a free one and getsockname reads back
    // which it was, in network byte order.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd, 1);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  // Closing the socket frees the port, so a BusyPort must stay alive for as long as the server
  // under test runs.
  ~BusyPort() { close(fd); }
  int fd = -1;
  int port = 0;
};

TEST(EntryPoint, BindFailureNamesTheAddress) {
  BusyPort busy;
  ASSERT_GT(busy.port, 0);
  const int port = busy.port;
  // Letters after the digits are ignored: a port of 8123 is passed as "8123abc", and the output
  // must name plain 8123.
  Outcome r = run_server("--model /nowhere/tiny --port " + std::to_string(port) + "abc");
  EXPECT_EQ(r.status, 1);
  const std::string p = std::to_string(port);
  EXPECT_NE(r.err.find("failed to bind 127.0.0.1:" + p + "\n"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("  port:    " + p + "\n"), std::string::npos) << r.out;
  EXPECT_NE(
      r.out.find("win-tarvo-server binding 127.0.0.1:" + p + " (model loading in background)\n"),
      std::string::npos)
      << r.out;
  // rfind with position 0 can match at the start alone, so a result of 0 means that the output
  // begins with this text.
  EXPECT_EQ(r.out.rfind("win-tarvo-server\n  model:   /nowhere/tiny\n  host:    127.0.0.1\n", 0),
            0u)
      << r.out;
}

// The server program running in the background with `args`, its output in files; killed when
// the object goes.
class Background {
 public:
  explicit Background(std::vector<std::string> args) {
    // The program name is inserted before any pointer is taken, because inserting can move the
    // strings that argv points into.
    args.insert(args.begin(), std::string(QETA_BINARY_DIR) + "/win-tarvo-server");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The path is a temporary string; that is fine because posix_spawn_file_actions_addopen copies
    // it.
    posix_spawn_file_actions_addopen(&actions, 1, out_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // posix_spawn returns an error number and leaves the pid unspecified on failure, so pid_ is
    // set back to -1 for the destructor.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Background() {
    // The check matters beyond tidiness: kill with a pid of -1 would signal every process the user
    // may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // Waiting reaps the child, and it means the process is gone before dir_, destroyed after
      // this body, removes its files.
      waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would kill and reap the same process a second time.
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  std::string out() const { return testkit::read_file(out_path()); }
  std::string err() const { return testkit::read_file(err_path()); }
  // The port of the "bound" line, once it is written (0 after 20 s without it).
  int bound_port() const {
    const std::string bound = "win-tarvo-server bound 127.0.0.1:";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      const std::string text = out();
      const size_t at = text.find(bound);
      // The newline must be there as well, or a half-written line could give 81 for port 8123.
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        return std::atoi(text.c_str() + at + bound.size());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }

 private:
  std::string out_path() const { return (dir_.path() / "out").string(); }
  std::string err_path() const { return (dir_.path() / "err").string(); }
  testkit::TempDir dir_;
  pid_t pid_ = -1;
};

// Each call makes a new client and thus a new connection; -1 means that no response came at all.
int health_status(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(2, 0);
  auto r = c.Get("/health");
  return r ? r->status : -1;
}

TEST(EntryPoint, PortZeroBindsAPortTheSystemPicksAndPrintsIt) {
  Background server({"--model", "/nowhere/tiny", "--port", "0"});
  const int port = server.bound_port();
  ASSERT_GT(port, 0) << server.out() << server.err();
  // The banner repeats the port as it was asked for, while the later "bound" line carries the real
  // one.
  EXPECT_NE(server.out().find("  port:    0\n"), std::string::npos) << server.out();
  EXPECT_EQ(health_status(port), 200);
}

// Two servers on one port would share its connections; the second one must fail instead.
TEST(EntryPoint, ASecondServerOnAUsedPortFailsAndTheFirstAnswersEveryRequest) {
  Background first({"--model", "/nowhere/tiny", "--port", "0"});
  const int port = first.bound_port();
  ASSERT_GT(port, 0) << first.out() << first.err();
  Outcome second = run_server("--model /nowhere/tiny --port " + std::to_string(port));
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("failed to bind 127.0.0.1:" + std::to_string(port) + "\n"),
            std::string::npos)
      << second.err;
  // run_server has waited for the second process to end, so these separate connections show that
  // its failed start left the first server working.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(health_status(port), 200) << "request " << i;
}

}  // namespace

TEST(EntryPoint, BannerShowsTheSettingsAfterTheFiles) {
  // The occupied port makes the server exit after printing its banner, so the run does not last
  // until the timeout.
  BusyPort busy;
  testkit::TempDir dir;
  testkit::write_file(dir.path() / "c.conf",
                      "port = " + std::to_string(busy.port) + "\nmodel = /m/from-file\n");
  // The later --host wins over the earlier one, and the port and model come from the file.
  Outcome r =
      run_server("--host 0.0.0.0 --host 127.0.0.1 --config " + (dir.path() / "c.conf").string());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.out.rfind("win-tarvo-server\n  model:   /m/from-file\n  host:    127.0.0.1\n  port:    " +
                      std::to_string(busy.port) + "\n  device:  CPU (MLX CPU backend, AVX2/FMA)",
                  0),
      0u)
      << r.out;
}

TEST(EntryPoint, CalibrationOnTheCpuIsAnnouncedBeforeTheBanner) {
  BusyPort busy;
  // The trailing space in the assignment separates it from the timeout command that run_server
  // puts after it.
  Outcome r = run_server("--model /m/x --port " + std::to_string(busy.port), "QETA_CALIB_CPU= ");
  EXPECT_EQ(r.out.rfind("  device:  CPU-forced (QETA_CALIB_CPU)\nwin-tarvo-server\n", 0), 0u)
      << r.out;
}
