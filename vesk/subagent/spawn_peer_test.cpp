// Sub-agent spawns inside this process against loopback peers: the turn limit cancelling a
// stalled stream, and a background run recorded from start to finish.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testkit/anthropic_sse.h"
#include "testkit/ports.h"
#include "testkit/scoped_env.h"
#include "testkit/scripted_peer.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/agent/spawn.h"
#include "vesk/subagent/spawn.h"
#include "vesk/subagent/worktree.h"
#include "vesk/util/rt/channel.h"
#include "vesk/util/rt/process.h"

namespace vesk::subagent {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using repl::EngineEvent;

// Answers one request with the headers of an event stream and then nothing, and notes when the
// client closes the connection.
class StalledPeer {
 public:
  // The socket is already listening when the thread starts, so a client may connect as soon as the
  // constructor returns.
  StalledPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    port_ = testkit::bind_loopback(listener_);
    ::listen(listener_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  ~StalledPeer() {
    stop_ = true;
    // The join comes before the close because serve() may still be polling or accepting on the
    // listener.
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Both flags are written by the peer's thread while the test thread reads them, hence the
  // atomics.
  std::atomic<bool> requested{false};
  std::atomic<bool> closed{false};

 private:
  void serve() {
    pollfd p{listener_, POLLIN, 0};
    // Polling in 50 ms steps instead of blocking in accept() lets the thread see stop_, so a test
    // that never connects can still end.
    while (!stop_ && ::poll(&p, 1, 50) <= 0) {
    }
    if (stop_) return;
    const int c = ::accept(listener_, nullptr, nullptr);
    std::string got;
    char buf[4096];
    // The request head may arrive in pieces; they are gathered until the blank line that ends it.
    while (!stop_ && got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    requested = true;
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
    // Nothing more is sent, so the client waits for events that do not come. Further request bytes
    // are read and dropped; a result of zero or less means that the connection has ended.
    while (!stop_) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 50) > 0) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) {
          // Set only here and not when stop_ ends the loop, so the flag proves that the client let
          // go.
          closed = true;
          break;
        }
      }
    }
    ::close(c);
  }
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The status starts at -1, so it also fails the check if the helper leaves it untouched.
std::string git(const fs::path& dir, std::vector<std::string> args) {
  int status = -1;
  std::string out = testkit::git(dir, args, &status);
  EXPECT_EQ(status, 0) << "git " << args.front();
  return out;
}

// The tests change state that belongs to the whole process: environment variables and the current
// directory. The directory is put back in TearDown, the variables when the members are destroyed.
class InProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::write_file(home_.path() / ".vesk" / "permissions.toml", "mode = \"accept-edits\"\n");
    old_cwd_ = fs::current_path();
  }
  void TearDown() override { fs::current_path(old_cwd_); }
  // Looks every 20 ms on a clock that ignores changes of the system time. The last call after the
  // deadline catches a condition that came true during the final sleep.
  bool poll_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }
  testkit::TempHome home_;
  testkit::ScopedEnv key_{"ANTHROPIC_API_KEY", "k"};
  // A token or model set in the developer's own shell would otherwise reach the runs, so both are
  // unset.
  testkit::ScopedEnv token_{"ANTHROPIC_AUTH_TOKEN", std::nullopt};
  testkit::ScopedEnv model_{"ANTHROPIC_MODEL", std::nullopt};
  fs::path old_cwd_;
};

TEST_F(InProcess, TurnLimitCancelsTheStreamAndRemovesTheWorktree) {
  StalledPeer peer;
  testkit::ScopedEnv base("ANTHROPIC_BASE_URL", peer.url().c_str());
  testkit::TempDir repo("spawn-limit");
  git(repo.path(), {"init", "-q", "-b", "main"});
  // A worktree needs a commit to start from, and an empty one is enough. The identity is given on
  // the command line, so the test does not depend on the machine's git settings.
  git(repo.path(),
      {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "i"});
  // spawn() takes no directory; the current one places the run inside this repository.
  fs::current_path(repo.path());
  auto [tx, rx] = rt::unbounded_channel<EngineEvent>();
  // Set before the spawn, so that the first status line also lands in rx.
  agent::spawn::set_parent_ui_tx(tx);

  const auto start = std::chrono::steady_clock::now();
  auto r = spawn::foreground::spawn("anthropic", "m", 1,
                                    {task::TaskTask{"wait", "Wait.", std::nullopt, false}});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Agent timed out after 1s");
  EXPECT_TRUE(peer.requested);
  EXPECT_LT(took, 20s);  // about one second, with room for a loaded machine
  // The peer notices the close on its own thread, possibly after spawn() has returned, so this
  // waits instead of checking once.
  EXPECT_TRUE(poll_until([&] { return peer.closed.load(); }, 30s)) << "the stream stayed open";

  std::vector<std::string> lines;
  bool error_result = false;
  while (auto e = rx.try_recv()) {
    if (const auto* s = std::get_if<EngineEvent::AgentStatus>(&e->value)) lines.push_back(s->text);
    if (const auto* res = std::get_if<EngineEvent::AgentResult>(&e->value)) {
      error_result = res->is_error && res->text == "Agent timed out after 1s";
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Starting\u2026", "Running\u2026",
                                             "Agent timed out after 1s"}));
  EXPECT_TRUE(error_result);
  // The receiver of this new channel is dropped at once; later runs in the process no longer send
  // to this test's rx.
  agent::spawn::set_parent_ui_tx(rt::unbounded_channel<EngineEvent>().first);
  EXPECT_TRUE(worktree::worktree_entries().empty());
  std::error_code ec;
  // With the error code, a missing directory yields false instead of an exception, so the check
  // also needs the base directory to be there.
  EXPECT_TRUE(fs::is_empty(home_.path() / ".vesk" / "worktrees", ec));
  const std::string list = git(repo.path(), {"worktree", "list"});
  // Git prints one line for each worktree, so a single line means only the main checkout is left.
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1) << list;
}

TEST_F(InProcess, BackgroundRunIsListedThenRecorded) {
  auto reply =
      testkit::Reply::sse(testkit::anthropic_sse::text_round("Final answer: bg done.", "m"));
  reply.held = true;  // the run waits at the peer until the test has looked
  testkit::ScriptedPeer peer(reply);
  testkit::ScopedEnv base("ANTHROPIC_BASE_URL", peer.url("").c_str());
  testkit::TempDir plain("spawn-bg");
  fs::current_path(plain.path());
  auto id = spawn::background::spawn_background(
      "anthropic", "m", {task::TaskTask{"bg", "Go.", std::nullopt, false}}, 600);
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->starts_with("subagent-"));
  // Looks the id up afresh on each call, so repeated calls see the record as it changes.
  auto find = [&]() -> std::optional<agent::subagent::BgResult> {
    for (auto& [k, v] : agent::subagent::bg_results::results()) {
      if (k == *id) return v;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(find());
  EXPECT_EQ(find()->label, "bg");
  EXPECT_EQ(find()->status, agent::AgentPhase::Starting);
  EXPECT_EQ(find()->output, "");
  bool listed = false;
  for (const auto& e : worktree::worktree_entries()) {
    // The temporary directory is no repository, so the entry has no branch and names the directory
    // itself.
    if (e.id == *id) listed = e.branch.empty() && e.worktree == plain.path().string();
  }
  EXPECT_TRUE(listed);
  peer.release_held();
  EXPECT_TRUE(poll_until([&] { return find()->status == agent::AgentPhase::Complete; }));
  EXPECT_EQ(find()->output, "Final answer: bg done.");
  // The session entry may go a little after the result is complete, so it gets a wait of its own.
  EXPECT_TRUE(poll_until([&] {
    for (const auto& e : worktree::worktree_entries()) {
      if (e.id == *id) return false;
    }
    return true;
  }));
}

}  // namespace
}  // namespace vesk::subagent
