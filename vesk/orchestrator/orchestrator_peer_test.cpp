// The built program in orchestrator mode with real pane clients (socat, nc) on the loopback
// endpoint: what the clients receive, what the program shows of their lines, a client that
// never reads, and a port that is already taken.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "testkit/anthropic_sse.h"
#include "testkit/child.h"
#include "testkit/ports.h"
#include "testkit/scripted_peer.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/orchestrator/orchestrator.h"

namespace vesk::repl::commands::orchestrator {
namespace {
namespace fs = std::filesystem;
namespace sse = testkit::anthropic_sse;
using ::testing::HasSubstr;

constexpr auto kLong = std::chrono::seconds(120);

std::string log_of(const fs::path& dir, const char* name) {
  std::error_code ec;
  if (!fs::exists(dir / name, ec)) return {};
  return testkit::read_file(dir / name);
}

// `text` is `unit` one or more times.
bool only_repeats(std::string_view text, std::string_view unit) {
  if (text.empty()) return false;
  for (; !text.empty(); text.remove_prefix(unit.size()))
    if (!text.starts_with(unit)) return false;
  return true;
}

class OrchestratorPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/socat") || !fs::exists("/usr/bin/nc"))
      GTEST_SKIP() << "socat and nc are needed as pane clients";
    // A program of the test before may still be letting go of it.
    if (!testkit::eventually([] { return testkit::loopback_port_free(kListenPort); }))
      GTEST_SKIP() << "port " << kListenPort << " is in use by another program";
  }
  void TearDown() override {
    for (const pid_t pid : kids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  fs::path dir(const std::string& name) {
    fs::path d = work_.path() / name;
    fs::create_directories(d);
    return d;
  }
  pid_t spawn(std::vector<std::string> argv, const fs::path& d, std::vector<std::string> env = {}) {
    env.push_back("PATH=/usr/bin:/bin");
    const pid_t pid = testkit::spawn_logged(std::move(argv), std::move(env), d);
    kids_.push_back(pid);
    return pid;
  }
  pid_t vesk(const testkit::ScriptedPeer& peer, const fs::path& d) {
    return spawn({(fs::path(QETA_BINARY_DIR) / "vesk").string(), "--orchestrator", "--json", "-p",
                  "anthropic", "-m", "m", "--prompt", "panes please"},
                 d,
                 {"HOME=" + home_.path().string(), "ANTHROPIC_API_KEY=k",
                  "ANTHROPIC_BASE_URL=" + peer.url("")});
  }
  // A socat client whose received bytes go to `d`/out; it retries until the listener is up.
  pid_t reader(const fs::path& d, const std::string& options = "") {
    return spawn({"/usr/bin/socat", "-d", "-d", "-u",
                  "TCP:127.0.0.1:48990,retry=600,interval=0.05" + options, "STDOUT"},
                 d);
  }
  static bool connected(const fs::path& d) {
    return log_of(d, "err").find("starting data transfer loop") != std::string::npos;
  }
  static int wait_exit(pid_t pid) {
    int st = 0;
    for (const auto end = std::chrono::steady_clock::now() + kLong;
         std::chrono::steady_clock::now() < end;) {
      if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      ::usleep(20000);
    }
    return -2;
  }
  testkit::FixedPortLock lock_{kListenPort};
  testkit::TempDir home_{"vesk-home"};
  testkit::TempDir work_{"vesk-orch"};
  std::vector<pid_t> kids_;
};

TEST_F(OrchestratorPeer, ClientsGetRoundTextsAndPaneCommandsAndTheirLinesShowAsPlainText) {
  testkit::ScriptedPeer peer(testkit::Reply::sse(sse::text_round("All set.\n\n")));
  std::string first =
      sse::message_start() + sse::text_block(0, {"Opening ", "a pane."}) +
      sse::tool_block(1, "toolu_1", "zorbel_pane", {{"target", "top_left"}, {"provider", "zsh"}}) +
      sse::message_end("tool_use");
  testkit::Reply held = testkit::Reply::sse(first);
  held.held = true;
  peer.push_reply(held);
  const fs::path vd = dir("vesk"), rd = dir("reader"), nd = dir("talker");
  const pid_t v = vesk(peer, vd);
  reader(rd);
  ASSERT_TRUE(testkit::eventually([&] { return connected(rd); }, kLong)) << log_of(rd, "err");
  // A client that talks: an event line, escape sequences and a plain line.
  spawn(
      {"/bin/sh", "-c",
       "printf '  zorbel_event: pane.ready  \\n\\033[2J\\033]0;owned\\007hi \\033[31mthere\\r\\n' "
       "| exec /usr/bin/nc -N 127.0.0.1 48990"},
      nd);
  ASSERT_TRUE(testkit::eventually(
      [&] { return log_of(vd, "out").find("[orchestrator client]") != std::string::npos; }, kLong))
      << log_of(vd, "out") << log_of(vd, "err");
  peer.release_held();
  ASSERT_EQ(wait_exit(v), 0) << log_of(vd, "err");
  const std::string out = log_of(vd, "out");
  EXPECT_THAT(out, HasSubstr("Orchestrator server started at 127.0.0.1:48990"));
  EXPECT_THAT(out, HasSubstr("\x1b[90m[orchestrator client] hi there\x1b[0m\n"));
  EXPECT_EQ(out.find("owned"), std::string::npos);
  EXPECT_EQ(out.find("pane.ready"), std::string::npos);
  EXPECT_THAT(out, HasSubstr("Zorbel command queued: orch-"));
  ASSERT_TRUE(testkit::eventually(
      [&] { return log_of(rd, "out").find("All set.\n") != std::string::npos; }, kLong))
      << log_of(rd, "out");
  const std::string got = log_of(rd, "out");
  const auto at = got.find("orch-");
  ASSERT_NE(at, std::string::npos) << got;
  const std::string id = got.substr(at, got.find(',', at) - at);
  // The engine's own closing rounds take the standing answer again.
  const std::string head = "Opening a pane.\nzorbel: {version: 1, command_id: " + id +
                           ", action: pane.start, target: top_left, provider: zsh}\n";
  ASSERT_TRUE(got.starts_with(head + "All set.\n")) << got;
  EXPECT_TRUE(only_repeats(got.substr(head.size()), "All set.\n")) << got;
  EXPECT_THAT(out, HasSubstr("Zorbel command queued: " + id + " top_left -> zsh"));
}

TEST_F(OrchestratorPeer, AClientThatNeverReadsIsDroppedAndTheTurnGoesOn) {
  // Three long rounds: more than the kernel buffers between the program and a stalled client.
  const std::string chunk(2 << 20, 'x');
  testkit::ScriptedPeer peer(testkit::Reply::sse(sse::text_round("last")));
  for (int i = 0; i < 3; ++i) {
    std::string body =
        sse::message_start() + sse::text_block(0, {std::to_string(i), chunk}) +
        sse::tool_block(1, "toolu_" + std::to_string(i), "task_list", nlohmann::json::object()) +
        sse::message_end("tool_use");
    testkit::Reply r = testkit::Reply::sse(body);
    r.held = i == 0;
    peer.push_reply(r);
  }
  const fs::path vd = dir("vesk"), rd = dir("reader"), sd = dir("stalled");
  const pid_t v = vesk(peer, vd);
  reader(rd);
  // Reads from a program that never writes and sends that to the socket; never reads it.
  spawn({"/usr/bin/socat", "-d", "-d", "-u", "SYSTEM:exec sleep 60",
         "TCP:127.0.0.1:48990,retry=600,interval=0.05,rcvbuf=4096"},
        sd);
  ASSERT_TRUE(testkit::eventually([&] { return connected(rd) && connected(sd); }, kLong))
      << log_of(rd, "err") << log_of(sd, "err");
  peer.release_held();
  ASSERT_EQ(wait_exit(v), 0) << log_of(vd, "err");
  ASSERT_TRUE(testkit::eventually([&] { return log_of(rd, "out").ends_with("last\n"); }, kLong));
  const std::string got = log_of(rd, "out");
  std::string want;
  for (int i = 0; i < 3; ++i) want += std::to_string(i) + chunk + "\n";
  ASSERT_GT(got.size(), want.size());
  EXPECT_TRUE(got.starts_with(want));
  EXPECT_TRUE(only_repeats(got.substr(want.size()), "last\n"));
}

TEST_F(OrchestratorPeer, ATakenPortIsReportedAndTheSessionGoesOn) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;  // connections of earlier tests may linger on the port
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(kListenPort);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  testkit::ScriptedPeer peer(testkit::Reply::sse(sse::text_round("fine")));
  peer.push_reply(testkit::Reply::sse(sse::tool_round(
      "toolu_1", "zorbel_pane", {{"target", "bottom_right"}, {"provider", "claude"}})));
  const fs::path vd = dir("vesk");
  const pid_t v = vesk(peer, vd);
  EXPECT_EQ(wait_exit(v), 0);
  ::close(fd);
  EXPECT_THAT(log_of(vd, "err"), HasSubstr("[orchestrator] bind error: Address already in use\n"));
  EXPECT_THAT(log_of(vd, "out"), HasSubstr("fine"));
  EXPECT_THAT(peer.requests().back().body, HasSubstr("Zorbel command queued: orch-"));
}

}  // namespace
}  // namespace vesk::repl::commands::orchestrator
