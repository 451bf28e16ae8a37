// A toggle reaching its consumer: a one-shot run of the built program autostarts the project's
// inference server on a generated checkpoint, and the server's reload route answers or not
// as the stored toggle and the exported variable say.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "testkit/ports.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"

namespace vesk::settings_registry {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::shell_quote;

// Runs the built program and the server it autostarts as real processes, joined only by files in
// the temporary home and by a port. A test writes the config, does one run, then reads what the
// server was given and probes its reload route.
class BridgeServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A missing server binary leaves checkpoint_ null; SetUp repeats this check and skips with its
    // own reason.
    const fs::path server = fs::path(QETA_BINARY_DIR) / "win-tarvo-server";
    if (!fs::exists(server)) return;
    checkpoint_ = new fs::path(fs::path(QETA_BINARY_DIR) / "testdata-bridge-qwen3-tiny");
    // tokenizer.json marks a finished checkpoint, which stays in the build tree and is reused by
    // later runs. After a change to the generator arguments the directory has to be deleted by
    // hand to take effect.
    if (fs::exists(*checkpoint_ / "tokenizer.json")) return;
    int status = -1;
    const std::string out = testkit::run_shell(
        "/usr/bin/python3 -c " +
            shell_quote("import sys; sys.path.insert(0, sys.argv[1]); import "
                        "make_dense_checkpoint as g; g.Model('qwen3_bf16', seed=7, "
                        "shape={'vocab': 151936}).write(sys.argv[2])") +
            " " +
            shell_quote((fs::path(QETA_SOURCE_DIR) / "win-tarvo-server/arch/testdata").string()) +
            " " + shell_quote(checkpoint_->string()),
        &status);
    // The directory is removed whole, since a leftover tokenizer.json would make the next run
    // accept a broken checkpoint. The error_code overload keeps a failed removal from throwing,
    // and the null pointer turns the tests into skips.
    if (status != 0 || !fs::exists(*checkpoint_ / "tokenizer.json")) {
      std::error_code ec;
      fs::remove_all(*checkpoint_, ec);
      delete checkpoint_;
      checkpoint_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete checkpoint_;
    checkpoint_ = nullptr;
  }

  void SetUp() override {
    if (!fs::exists(fs::path(QETA_BINARY_DIR) / "win-tarvo-server"))
      GTEST_SKIP() << "win-tarvo-server is not built in this tree";
    if (!checkpoint_) GTEST_SKIP() << "the checkpoint generator needs tests/ref";
    fs::create_directories(bin());
    fs::create_directories(home_.path() / "proj");
    // The autostart looks the server up on PATH by its product name; this one records its
    // process id and what it was given, then becomes the real server.
    testkit::write_file(bin() / "mlx-tarvo-server",
                        "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\n"
                        "echo $$ > " +
                            shell_quote(pid_file().string()) +
                            "\n"
                            "echo \"QETA_RELOAD=${QETA_RELOAD-unset}\" > " +
                            shell_quote(env_file().string()) + "\nexec " +
                            shell_quote((fs::path(QETA_BINARY_DIR) / "win-tarvo-server").string()) +
                            " \"$@\"\n");
    // A PATH lookup passes over a file without the execute bit.
    fs::permissions(bin() / "mlx-tarvo-server", fs::perms::owner_all);
    port_ = testkit::free_port();
  }
  void TearDown() override {
    // No process id means no server to stop, which also covers a test skipped in SetUp.
    if (!fs::exists(pid_file())) return;
    const pid_t pid = std::stoi(testkit::read_file(pid_file()));
    // kill with 0 or a negative number would signal a whole group of processes, and 1 is init.
    if (pid > 1) ::kill(pid, SIGKILL);
    // Signal 0 only asks whether the process still exists.
    testkit::eventually([&] { return ::kill(pid, 0) != 0; }, 30s);
  }

  fs::path bin() const { return home_.path() / "bin"; }
  // The script writes its id before exec, which keeps it, so the number is the real server's. A
  // --version probe exits earlier and leaves no file.
  fs::path pid_file() const { return home_.path() / "server.pid"; }
  fs::path env_file() const { return home_.path() / "server.env"; }

  // Stores `reload` unchecked, along with the current port_, so a new port needs a new config
  // before the next run.
  void write_config(const std::string& reload) {
    testkit::write_file(home_.path() / ".vesk/config.toml",
                        "[mlx]\nbackend = \"mlx_tarvo\"\nautostart = true\nport = " +
                            std::to_string(port_) + "\nmodel = \"" + checkpoint_->string() +
                            "\"\n\n[toggles]\nexplicit_model_reload = \"" + reload + "\"\n");
  }
  // One short prompt from the command line; the run starts the server on its way.
  void one_shot(const std::string& exported = "") {
    // env -i drops the test's own environment, so an inherited QETA_RELOAD cannot decide the
    // outcome. bin() comes first on PATH so that the recording script is found, and `exported`
    // goes in unquoted as one NAME=value word, or as nothing when empty.
    testkit::run_shell("cd " + shell_quote((home_.path() / "proj").string()) +
                       " && env -i HOME=" + shell_quote(home_.path().string()) +
                       " PATH=" + shell_quote(bin().string() + ":/usr/bin:/bin") +
                       " QETA_ARRAY_THREADS=2 VESK_MLX_MAX_TOKENS=4 " + exported + " timeout 600 " +
                       shell_quote((fs::path(QETA_BINARY_DIR) / "vesk").string()) + " -p mlx -m " +
                       shell_quote(checkpoint_->string()) + " --prompt hi </dev/null");
  }
  // The reload route's status for a body without a model: 400 when the route is on, 404 off.
  std::string reload_status() {
    return testkit::run_shell(
        "curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' -d "
        "'{}' "
        "http://127.0.0.1:" +
        std::to_string(port_) + "/api/v1/models/reload");
  }

  testkit::TempHome home_;
  int port_ = 0;
  // Null when no usable checkpoint exists; owned by the suite and freed in TearDownTestSuite.
  static fs::path* checkpoint_;
};
fs::path* BridgeServer::checkpoint_ = nullptr;

TEST_F(BridgeServer, StoredOnReachesTheAutostartedServer) {
  write_config("On");
  one_shot();
  ASSERT_TRUE(fs::exists(pid_file())) << "the run started no server";
  EXPECT_EQ(testkit::read_file(env_file()), "QETA_RELOAD=1\n");
  EXPECT_EQ(reload_status(), "400");
}

TEST_F(BridgeServer, StoredOffOrExportedZeroKeepsTheRouteClosed) {
  // Off exports nothing, so the script prints "unset"; an exported 0 is not empty, so the stored
  // On does not replace it.
  struct Case {
    const char* stored;
    const char* exported;
    const char* seen;
  } cases[] = {{"Off", "", "QETA_RELOAD=unset\n"}, {"On", "QETA_RELOAD=0", "QETA_RELOAD=0\n"}};
  for (const auto& c : cases) {
    write_config(c.stored);
    one_shot(c.exported);
    ASSERT_TRUE(fs::exists(pid_file())) << c.stored;
    EXPECT_EQ(testkit::read_file(env_file()), c.seen) << c.stored;
    EXPECT_EQ(reload_status(), "404") << c.stored;
    // The first server must be gone and its id file removed, or the next pass would find the old
    // file and take it for a new server. After the last pass the missing file also makes the
    // fixture's own TearDown return at once.
    TearDown();
    fs::remove(pid_file());
    port_ = testkit::free_port();
  }
}

}  // namespace
}  // namespace vesk::settings_registry
