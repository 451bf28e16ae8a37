// The idle auto-apply after a line-mode session, in a real terminal: the built program ends its
// session against a scripted model peer, then smoke-tests the staged candidate on the real
// inference server and activates it; /v1/models tells which model serves afterwards.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "testkit/ports.h"
#include "testkit/scripted_peer.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/util/rt/process.h"

namespace vesk::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::shell_quote;

// Asks the server for its model ids. The parser is told not to throw, so an unreachable server or
// a reply that is not JSON gives an empty list, which lets the test poll this until the server
// answers. Curl gives up after 4 seconds.
std::vector<std::string> served(int port) {
  auto v = nlohmann::json::parse(
      testkit::run_shell("curl -sS -m 4 http://127.0.0.1:" + std::to_string(port) + "/v1/models"),
      nullptr, false);
  std::vector<std::string> ids;
  if (v.is_object() && v.contains("data") && v["data"].is_array()) {
    for (const auto& m : v["data"]) ids.push_back(m.value("id", ""));
  }
  return ids;
}

// Finds servers by their command line, because the test keeps no handle to the detached process.
// The arguments in /proc cmdline are separated by NUL bytes, hence the '\0' between --port and the
// number.
void stop_servers(int port) {
  std::error_code ec;
  // Iteration errors land in ec and end the walk instead of throwing, which matters because this
  // runs from a destructor.
  for (fs::directory_iterator it("/proc", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string cmdline = testkit::read_proc(it->path() / "cmdline");
    if (cmdline.find("tarvo-server") != std::string::npos &&
        cmdline.find(std::string("--port") + '\0' + std::to_string(port)) != std::string::npos) {
      ::kill(static_cast<pid_t>(std::stol(it->path().filename().string())), SIGKILL);
    }
  }
}

TEST(IdleApplyTmux, AfterTheSessionTheStagedCandidateIsActivated) {
  if (!testkit::TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
  const fs::path server = fs::path(QETA_BINARY_DIR) / "win-tarvo-server";
  if (!fs::exists(server)) GTEST_SKIP() << "win-tarvo-server is not built in this tree";
  // mkdtemp overwrites the six X characters in place, so the template has to be a writable string
  // that outlives the call.
  std::string tmpl = (testkit::outside_temp_root(QETA_BINARY_DIR) / "idle-apply-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path base = fs::canonical(tmpl);
  // Declared as soon as the directory exists, so a later skip or failed assertion still cleans up.
  // The servers are killed first, then the tree they read from is removed.
  struct Cleanup {
    fs::path dir;
    int port;
    ~Cleanup() {
      stop_servers(port);
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{base, testkit::free_port()};
  const int port = cleanup.port;
  const fs::path home = base / "home";
  const fs::path a = base / "models" / "A";
  if (!testkit::write_tiny_checkpoint(a)) GTEST_SKIP() << "the checkpoint generator is missing";
  const fs::path root = home / "stage";
  // The candidate is a copy of A under another directory name; the weights are the same, so the
  // name is what tells the two apart in the list of served models.
  const fs::path staged = root / "2_test" / "cand";
  fs::create_directories(staged.parent_path());
  fs::copy(a, staged, fs::copy_options::recursive);
  testkit::write_file(root / "raziduvo.toml",
                      "enabled = true\npending_auto = \"" + staged.string() + "\"\n");
  testkit::write_file(home / ".vesk" / "config.toml", "[training]\nself_update_mode = \"auto\"\n");
  const fs::path tools = base / "bin";
  fs::create_directories(tools);
  fs::create_symlink(server, tools / "mlx-tarvo-server");
  fs::create_directories(base / "proj");

  // The server starts on model A, so the candidate can appear in /v1/models only after a switch.
  rt::Command cmd{.argv = {(tools / "mlx-tarvo-server").string(), "--model", a.string(), "--port",
                           std::to_string(port)}};
  cmd.out = rt::Stdio::Null;
  cmd.err = rt::Stdio::Null;
  ASSERT_TRUE(rt::spawn_detached(cmd));
  ASSERT_TRUE(testkit::eventually([&] { return !served(port).empty(); }, 120s));

  testkit::ScriptedPeer peer;
  // The long environment goes into a script, which keeps the line typed into the terminal short.
  // Its exec puts the program in the shell's place, so the status echoed afterwards is the
  // program's own.
  testkit::write_file(
      home / "v", "export PATH=" + shell_quote(tools.string()) +
                      ":$PATH VESK_RAZIDUVO_ROOT=" + shell_quote(root.string()) +
                      " VESK_SSD_CACHE_ROOT=" + shell_quote((base / "cache").string()) +
                      " VESK_MLX_BACKEND=mlx_tarvo VESK_MLX_HOST=127.0.0.1 VESK_MLX_PORT=" +
                      std::to_string(port) + " VESK_MLX_MODEL=" + shell_quote(a.string()) +
                      " VESK_MLX_MAX_TOKENS=4 ANTHROPIC_API_KEY=k ANTHROPIC_BASE_URL=" +
                      shell_quote(peer.url("")) + "\ncd " + shell_quote((base / "proj").string()) +
                      " && exec " + shell_quote((fs::path(QETA_BINARY_DIR) / "vesk").string()) +
                      " --json -p anthropic -m m\n");
  testkit::TmuxServer tmux(home, "vesk-idle");
  ASSERT_TRUE(tmux.start("PS1='$ ' /bin/sh", 120, 30));
  // The -J option joins wrapped lines; without it a long path in the activation message could be
  // split at column 120 and the search would miss it.
  const auto screen = [&] { return tmux.run("capture-pane -p -J -t t"); };
  const auto shows = [&](const std::string& text) {
    return testkit::eventually([&] { return screen().find(text) != std::string::npos; }, 90s);
  };
  // With -l the text is sent literally, so Enter needs a send-keys of its own. The typed line
  // shows STATUS=$? on the screen, so a match on STATUS=0 can come only from the echo's output.
  tmux.run("send-keys -t t -l " + shell_quote("sh ~/v; echo STATUS=$?") +
           " \\; send-keys -t t Enter");
  ASSERT_TRUE(shows("permissions on")) << screen();
  // Ctrl+D on the empty editor ends the session, and the staged model is applied after that.
  tmux.run("send-keys -t t C-d");
  const fs::path link = root / "3_final" / "_auto" / "active";
  EXPECT_TRUE(shows("raziduvo: auto-activated staged model \u2192 " + link.string())) << screen();
  EXPECT_TRUE(shows("STATUS=0")) << screen();
  std::error_code ec;
  const fs::path entry = fs::read_symlink(link, ec);
  ASSERT_FALSE(ec);
  // The active link has to name an entry directly under the cache root, not the staged directory.
  // The server must then list that entry's name and nothing else, which also shows that A is no
  // longer served.
  EXPECT_EQ(entry.parent_path(), base / "cache");
  EXPECT_EQ(served(port), std::vector<std::string>{entry.filename().string()});
  EXPECT_EQ(testkit::read_file(root / "raziduvo.toml").find("pending_auto"), std::string::npos);
}

}  // namespace
}  // namespace vesk::app
