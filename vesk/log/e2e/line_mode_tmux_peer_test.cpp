// Monitors and the trace bundle from a line-mode session in a real terminal: the built program
// runs inside a private tmux server against a scripted model peer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "testkit/anthropic_sse.h"
#include "testkit/scripted_peer.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/log/testing.h"
#include "vesk/util/rt/process.h"

namespace vesk::log {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::run_out;
using testkit::eventually;
using testkit::shell_quote;
const auto alive = testing::pgrep_finds;

testkit::Reply tool_round(const std::string& id, const std::string& name, const json& input) {
  return testkit::Reply::sse(testkit::anthropic_sse::tool_round(id, name, input, "m"));
}
testkit::Reply text_round(const std::string& text) {
  return testkit::Reply::sse(testkit::anthropic_sse::text_round(text, "m"));
}

long rss_kb(const std::string& pid) {
  std::istringstream in(testkit::read_proc("/proc/" + pid + "/status"));
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with("VmRSS:")) return std::stol(l.substr(6));
  }
  return -1;
}

class MonitorTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
    std::string tmpl = (testkit::outside_temp_root(QETA_BINARY_DIR) / "monitor-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = fs::canonical(tmpl);
    fs::create_directories(home());
    fs::create_directories(project());
    // A repository of its own, as a user's project is: the run's look for ignore files then
    // stays in it rather than walking the checkout the build tree sits in.
    run_out({"git", "init", "-q", project().string()});
    tmux_ = std::make_unique<testkit::TmuxServer>(home(), "vesk-monitor");
    ASSERT_TRUE(tmux_->start("PS1='$ ' /bin/sh", 200, 40));
  }
  void TearDown() override {
    tmux_.reset();
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }
  fs::path home() const { return base_ / "home"; }
  fs::path project() const { return base_ / "proj"; }
  std::string vesk_command() const {
    testkit::write_file(
        home() / "v",
        "cd " + shell_quote(project().string()) +
            " && ANTHROPIC_API_KEY=k ANTHROPIC_BASE_URL=" + shell_quote(peer_.url("")) + " exec " +
            shell_quote((fs::path(QETA_BINARY_DIR) / "vesk").string()) +
            " --json -p anthropic -m m --pm bypass\n");
    return "sh ~/v";
  }
  void keys(const std::string& args) { tmux_->run("send-keys -t t " + args); }
  std::string all() { return tmux_->run("capture-pane -p -J -t t -S -200"); }
  bool shows(const std::string& text) {
    return eventually([&] { return all().find(text) != std::string::npos; }, 30s);
  }
  // Types the text, waits until the editor shows it, then submits it.
  void submit(const std::string& text) {
    keys("-l " + shell_quote(text));
    ASSERT_TRUE(shows("❯ " + text)) << all();
    keys("Enter");
  }
  std::vector<json> events() {
    std::vector<json> out;
    for (const auto& e : fs::directory_iterator(home() / ".vesk" / "logs")) {
      std::istringstream in(testkit::read_file(e.path()));
      for (std::string l; std::getline(in, l);) out.push_back(json::parse(l));
    }
    return out;
  }

  fs::path base_;
  testkit::ScriptedPeer peer_;
  std::unique_ptr<testkit::TmuxServer> tmux_;
};

TEST_F(MonitorTmux, CancelEndsTheWholeGroupAndTheBundleHoldsTheLog) {
  const std::string marker = testing::unique_marker("tmuxmon");
  // The monitor's command leaves a grandchild: the shell runs a script that runs `sleep`.
  const fs::path script = home() / "mon.sh";
  testkit::write_file(script, "exec -a " + marker + " sleep 300 &\nwait\n");
  peer_.push_reply(
      tool_round("t1", "bash", {{"command", "bash " + script.string()}, {"background", true}}));
  peer_.push_reply(tool_round("t2", "bash", {{"command", "yes"}, {"background", true}}));
  peer_.push_reply(text_round("In summary, STARTED-BOTH."));
  keys("-l " + shell_quote(vesk_command() + "; echo STATUS=$?"));
  keys("Enter");
  ASSERT_TRUE(shows("permissions on")) << all();
  submit("start them");
  ASSERT_TRUE(shows("STARTED-BOTH")) << all();
  ASSERT_TRUE(eventually([&] { return alive(marker); }, 30s));

  // The `yes` monitor writes without end; what vesk holds of it stays the same.
  // This session's vesk, the pane shell's child: other tests run their own at the same time.
  std::string shell = tmux_->run("display-message -p -t t '#{pane_pid}'");
  shell.erase(shell.find_last_not_of(" \n") + 1);
  const std::string pid = run_out({"pgrep", "-P", shell, "-f", "build/test/vesk --json"});
  ASSERT_FALSE(pid.empty()) << shell;
  const std::string vesk_pid = pid.substr(0, pid.find('\n'));
  const long first = rss_kb(vesk_pid);
  std::this_thread::sleep_for(3s);  // a measuring window, not a synchronisation
  const long later = rss_kb(vesk_pid);
  ASSERT_GT(first, 0);
  EXPECT_LT(later - first, 20 * 1024) << first << " kB, then " << later << " kB";

  submit("/monitor cancel 1");
  EXPECT_TRUE(shows("monitor #1 cancelled")) << all();
  EXPECT_TRUE(eventually([&] { return !alive(marker); }, 30s));
  submit("/monitor cancel 2");
  EXPECT_TRUE(shows("monitor #2 cancelled")) << all();

  submit("/trace bundle");
  ASSERT_TRUE(shows("Debug bundle: ")) << all();
  std::vector<fs::path> bundles;
  for (const auto& e : fs::directory_iterator(home() / ".vesk" / "exports"))
    bundles.push_back(e.path());
  ASSERT_EQ(bundles.size(), 1u);
  fs::path log;
  for (const auto& e : fs::directory_iterator(home() / ".vesk" / "logs")) log = e.path();
  const std::string listing = run_out({"unzip", "-Z", bundles[0].string()});
  EXPECT_NE(listing.find("-rw-r--r--"), std::string::npos) << listing;
  EXPECT_NE(listing.find("defN"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" " + log.filename().string()), std::string::npos) << listing;
  EXPECT_NE(listing.find("1 file"), std::string::npos) << listing;
  EXPECT_EQ(run_out({"unzip", "-p", bundles[0].string()}), testkit::read_file(log));

  keys("C-d");
  EXPECT_TRUE(shows("STATUS=0")) << all();
  std::vector<std::string> monitor_lines;
  for (const auto& e : events()) {
    const std::string kind = e["kind"];
    if (kind.starts_with("monitor_")) {
      monitor_lines.push_back(kind + " " + std::to_string(e["id"].get<int>()));
    }
  }
  EXPECT_EQ(monitor_lines, (std::vector<std::string>{"monitor_start 1", "monitor_start 2",
                                                     "monitor_cancel 1", "monitor_cancel 2"}));
  EXPECT_FALSE(alive(marker));
}

}  // namespace
}  // namespace vesk::log
