// Promotion and rollback against the real inference server: the bounce brings the running
// server onto the promoted model, and /v1/models tells which one serves.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "testkit/ports.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/provider/mlx/lifecycle.h"
#include "vesk/raziduvo/config.h"
#include "vesk/promote/promote.h"
#include "vesk/util/rt/process.h"

namespace vesk::raziduvo::ops {
namespace {

namespace fs = std::filesystem;

// Asks the server with curl for its model list. Parsing is told not to throw, so a refused
// connection or an answer that is not a JSON object with "data" gives an empty list, which the
// wait below reads as "not up yet".
std::vector<std::string> served(int port) {
  auto v = nlohmann::json::parse(
      testkit::run_shell("curl -sS -m 4 http://127.0.0.1:" + std::to_string(port) + "/v1/models"),
      nullptr, false);
  std::vector<std::string> ids;
  if (v.is_object() && v.contains("data")) {
    for (const auto& m : v["data"]) ids.push_back(m.value("id", ""));
  }
  return ids;
}

// Ends every server this test started on its port.
void stop_servers(int port) {
  std::error_code ec;
  // The error_code forms keep the walk from throwing when a process disappears while /proc is
  // being read; an error ends the loop.
  for (fs::directory_iterator it("/proc", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string cmdline = testkit::read_proc(it->path() / "cmdline");
    // Arguments in /proc cmdline are separated by NUL bytes, so the flag and its value are matched
    // with '\0' between them.
    if (cmdline.find("tarvo-server") != std::string::npos &&
        cmdline.find(std::string("--port") + '\0' + std::to_string(port)) != std::string::npos) {
      ::kill(static_cast<pid_t>(std::stol(it->path().filename().string())), SIGKILL);
    }
  }
}

// Starts a server on A, promotes B twice and rolls back once, checking after each step which
// directory name the server lists.
TEST(PromotePeer, BouncesTheRunningServerOntoThePromotedModel) {
  testkit::TempHome home;
  const fs::path bin = fs::path(QETA_BINARY_DIR) / "win-tarvo-server";
  if (!fs::exists(bin)) GTEST_SKIP() << "win-tarvo-server is not built in this tree";
  const fs::path root = home.path() / "stage";
  const fs::path a = home.path() / "models" / "A";
  if (!testkit::write_tiny_checkpoint(a)) GTEST_SKIP() << "the checkpoint generator is missing";
  // An assertion and not a skip: the checkpoint for A has just shown that the generator is there.
  ASSERT_TRUE(testkit::write_tiny_checkpoint(root / "2_test" / "B"));
  const fs::path path_dir = home.path() / "bin";
  fs::create_directories(path_dir);
  // The binary is reached through PATH under this link's name, both by the spawn below and by
  // stop_servers, which looks for "tarvo-server" in the command line.
  fs::create_symlink(bin, path_dir / "mlx-tarvo-server");
  const int port = testkit::free_port();
  // A failed ASSERT returns from the test early, and the detached server would outlive it without
  // this destructor. Declared after `home`, it runs before the temporary home goes away.
  struct StopOnExit {
    int port;
    ~StopOnExit() { stop_servers(port); }
  } stop_on_exit{port};
  // Copied into a string because the setenv below can invalidate the pointer getenv returned.
  const std::string old_path = ::getenv("PATH");
  ::setenv("PATH", (path_dir.string() + ":" + old_path).c_str(), 1);
  ::setenv("VESK_RAZIDUVO_ROOT", root.c_str(), 1);
  ::setenv("VESK_SSD_CACHE_ROOT", (home.path() / "cache").c_str(), 1);
  ::setenv("VESK_MLX_BACKEND", "mlx_tarvo", 1);
  ::setenv("VESK_MLX_PORT", std::to_string(port).c_str(), 1);
  ::setenv("VESK_MLX_HOST", "127.0.0.1", 1);
  config::invalidate::invalidate();
  testkit::write_file(root / "raziduvo.toml",
                      "enabled = true\n[[candidates]]\nname = \"B\"\nscore = 0.85\n");

  rt::Command cmd{.argv = {"mlx-tarvo-server", "--model", a.string(), "--port",
                           std::to_string(port)}};
  cmd.out = rt::Stdio::Null;
  cmd.err = rt::Stdio::Null;
  auto pid = rt::spawn_detached(cmd);
  ASSERT_TRUE(pid);
  // Loading a model takes time, so an empty list is polled for up to 120 seconds.
  ASSERT_TRUE(testkit::eventually([&] { return !served(port).empty(); }, std::chrono::seconds(120)));
  EXPECT_EQ(served(port), std::vector<std::string>{"A"});

  std::ostringstream out;
  auto active = promote::run_promote("B", out);
  ASSERT_TRUE(active) << active.error().message();
  // The target of `active` is the staged entry; its directory name is the id the server lists, and
  // the ring is compared with it later.
  const fs::path entry = fs::read_symlink(*active);
  EXPECT_EQ(out.str(), "raziduvo: mlx server bounced onto the promoted model\n");
  EXPECT_EQ(served(port), std::vector<std::string>{entry.filename().string()});
  EXPECT_EQ(save::load_file_fresh::load_file_fresh()->active_model, "B");

  // Each command is a process of its own: this one leaves the server's registry as it ends.
  provider::mlx::lifecycle::on_exit();
  // A second promotion keeps the first in the ring; rollback brings the server back onto it.
  std::ostringstream again;
  ASSERT_TRUE(promote::run_promote("B", again));
  const fs::path second = fs::read_symlink(*active);
  EXPECT_EQ(served(port), std::vector<std::string>{second.filename().string()});
  // The first promotion had no `active` to rotate, so the ring starts at v1 here, and its link
  // points straight at the staged entry.
  EXPECT_EQ(fs::read_symlink(root / "3_final" / "B" / "history" / "v1"), entry);
  provider::mlx::lifecycle::on_exit();
  std::ostringstream back;
  ASSERT_TRUE(rollback::run_rollback::run_rollback("B", back));
  EXPECT_EQ(back.str(), "raziduvo: mlx server bounced onto the rolled-back model\n");
  EXPECT_EQ(served(port), std::vector<std::string>{entry.filename().string()});

  ::setenv("PATH", old_path.c_str(), 1);
  // VESK_MLX_MODEL is cleared too, though the test never sets it: promotion and rollback bind it
  // in this process.
  for (const char* v : {"VESK_RAZIDUVO_ROOT", "VESK_SSD_CACHE_ROOT", "VESK_MLX_BACKEND",
                        "VESK_MLX_PORT", "VESK_MLX_HOST", "VESK_MLX_MODEL"}) {
    ::unsetenv(v);
  }
  config::invalidate::invalidate();
}

}  // namespace
}  // namespace vesk::raziduvo::ops
