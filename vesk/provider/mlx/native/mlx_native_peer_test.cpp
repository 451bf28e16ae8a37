// The local chat client against the project's own inference server serving a generated
// checkpoint whose context is 4,096 tokens: a one-shot run with no limit of the user's answers,
// the request fitted to what the context leaves after the agent's prompt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "testkit/ports.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"

namespace vesk::provider::mlx_native {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::shell_quote;

// SetUp generates the checkpoint and picks a port but starts nothing. The test starts the server
// and records its pid, which TearDown kills even when an assertion ended the test early.
class SmallContext : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = fs::path(QETA_BINARY_DIR) / "win-tarvo-server";
    if (!fs::exists(server_)) GTEST_SKIP() << "win-tarvo-server is not built in this tree";
    checkpoint_ = home_.path() / "Qwen3-Tiny";
    int status = -1;
    // After `-c` the first argument is the directory put on the import path, the second the folder
    // to write.
    testkit::run_shell(
        "/usr/bin/python3 -c " +
            shell_quote("import sys, json; sys.path.insert(0, sys.argv[1]); import "
                        "make_dense_checkpoint as g; g.Model('qwen3_bf16', seed=7, "
                        "shape={'vocab': 151936}).write(sys.argv[2])") +
            " " +
            shell_quote((fs::path(QETA_SOURCE_DIR) / "win-tarvo-server/arch/testdata").string()) +
            " " + shell_quote(checkpoint_.string()),
        &status);
    // `status` starts at -1, so a status that was not filled in skips the test too.
    if (status != 0 || !fs::exists(checkpoint_ / "tokenizer.json"))
      GTEST_SKIP() << "the checkpoint generator needs tests/ref";
    const nlohmann::json config =
        nlohmann::json::parse(testkit::read_file(checkpoint_ / "config.json"));
    ASSERT_EQ(config["max_position_embeddings"], 4096);
    fs::create_directories(home_.path() / "proj");
    // The port is free now but not held; the server binds it later.
    port_ = testkit::free_port();
  }
  void TearDown() override {
    // `pid_` is -1 until a server was started, and kill(-1) would signal every process this user
    // may signal, kill(0) the test's own group.
    if (pid_ > 1) ::kill(pid_, SIGKILL);
  }

  testkit::TempHome home_;
  fs::path server_, checkpoint_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(SmallContext, AOneShotRunAnswersWithoutALimitOfTheUsers) {
  const std::string log = (home_.path() / "server.log").string();
  const std::string pid_file = (home_.path() / "server.pid").string();
  // The server runs in the background with both streams sent to the log, so the shell can return
  // while it serves. `$!` is its process id.
  testkit::run_shell("cd " + shell_quote(home_.path().string()) + " && (QETA_ARRAY_THREADS=2 " +
                     shell_quote(server_.string()) + " --model " +
                     shell_quote(checkpoint_.string()) + " --port " + std::to_string(port_) +
                     " > " + shell_quote(log) + " 2>&1 & echo $! > " + shell_quote(pid_file) + ")");
  pid_ = std::stoi(testkit::read_file(pid_file));
  const std::string health = "curl -s -m 2 http://127.0.0.1:" + std::to_string(port_) + "/health";
  // An answering port is not enough: the health text must say "ready", which waits for the model
  // to load.
  ASSERT_TRUE(testkit::eventually(
      [&] { return testkit::run_shell(health).find("\"ready\"") != std::string::npos; }, 300s))
      << testkit::read_file(log);
  int status = -1;
  // `env -i` drops inherited variables; a VESK_MLX_MAX_TOKENS among them would count as a chosen
  // limit and switch off the fitting this test is about. No limit is passed on the command line
  // either.
  const std::string out = testkit::run_shell(
      "cd " + shell_quote((home_.path() / "proj").string()) +
          " && env -i HOME=" + shell_quote(home_.path().string()) +
          " PATH=/usr/bin:/bin VESK_MLX_BACKEND=mlx_tarvo VESK_MLX_AUTOSTART=0 VESK_MLX_PORT=" +
          std::to_string(port_) + " timeout 900 " +
          shell_quote((fs::path(QETA_BINARY_DIR) / "vesk").string()) + " -p mlx -m " +
          shell_quote(checkpoint_.string()) + " --prompt hi </dev/null 2>&1",
      &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("exceeds admitted serving context")));
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("provider error")));
  // The server was asked for less than its context, and answered.
  const std::string served = testkit::read_file(log);
  // The client asks again with less after a refusal, so a refused first request could leave `out`
  // without a trace. Searching the log as well requires the first estimate to have fitted.
  EXPECT_THAT(served, ::testing::Not(::testing::HasSubstr("exceeds admitted serving context")))
      << served;
}

}  // namespace
}  // namespace vesk::provider::mlx_native
