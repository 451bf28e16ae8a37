// The real server program: usage errors, the missing-model text and the bind failure.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "testkit/temp_home.h"

namespace {

const char kUsage[] =
    "Usage: win-tarvo-server [--host HOST] [--port PORT] [--model MODEL] [--config PATH]\n"
    "  --host     bind address       (default: 127.0.0.1)\n"
    "  --port     listen port        (default: 8765)\n"
    "  --model    model name/path    (required if no config)\n"
    "  --config   config file path   (key = value lines)\n";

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
  std::string cmd = env + "timeout 20 " + std::string(QETA_BINARY_DIR) + "/win-tarvo-server " +
                    args + " >" + out + " 2>" + err + " </dev/null";
  Outcome r;
  int raw = std::system(cmd.c_str());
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
  for (const char* args : {"--model", "--port=9000", "-h", "--help", "--host 0.0.0.0 --model"}) {
    Outcome r = run_server(args);
    std::string last = std::string(args).substr(std::string(args).rfind(' ') + 1);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.err, "Unknown argument: " + last + "\n" + kUsage) << args;
  }
}

TEST(EntryPoint, MalformedConfigNumberEndsTheStartUp) {
  testkit::TempDir dir;
  testkit::write_file(dir.path() / "c.conf", "port = abc\n");
  Outcome r = run_server("--config " + (dir.path() / "c.conf").string());
  // The malformed port ends the start-up before the model check.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "stoi\n");
}

// A loopback port held by a listening socket, so the server's bind fails at once.
struct BusyPort {
  BusyPort() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd, 1);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~BusyPort() { close(fd); }
  int fd = -1;
  int port = 0;
};

TEST(EntryPoint, BindFailureNamesTheAddress) {
  BusyPort busy;
  ASSERT_GT(busy.port, 0);
  const int port = busy.port;
  Outcome r = run_server("--model /nowhere/tiny --port " + std::to_string(port) + "abc");
  EXPECT_EQ(r.status, 1);
  const std::string p = std::to_string(port);
  EXPECT_NE(r.err.find("failed to bind 127.0.0.1:" + p + "\n"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("  port:    " + p + "\n"), std::string::npos) << r.out;
  EXPECT_NE(
      r.out.find("win-tarvo-server binding 127.0.0.1:" + p + " (model loading in background)\n"),
      std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.rfind("win-tarvo-server\n  model:   /nowhere/tiny\n  host:    127.0.0.1\n", 0),
            0u)
      << r.out;
}

}  // namespace

TEST(EntryPoint, BannerShowsTheSettingsAfterTheFiles) {
  BusyPort busy;
  testkit::TempDir dir;
  testkit::write_file(dir.path() / "c.conf",
                      "port = " + std::to_string(busy.port) + "\nmodel = /m/from-file\n");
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
  Outcome r = run_server("--model /m/x --port " + std::to_string(busy.port), "QETA_CALIB_CPU= ");
  EXPECT_EQ(r.out.rfind("  device:  CPU-forced (QETA_CALIB_CPU)\nwin-tarvo-server\n", 0), 0u)
      << r.out;
}
