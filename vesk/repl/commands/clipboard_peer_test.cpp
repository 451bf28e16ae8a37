// /copy into a real X clipboard: xclip under a private Xvfb server, read back with xclip.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testkit/scoped_env.h"
#include "testkit/shell.h"
#include "vesk/repl/commands/dispatch_fixture.h"

namespace vesk::repl::commands {
namespace {
using namespace cmdtest;
using namespace std::chrono_literals;

// Runs /copy against a live X server and reads the result back through a separate xclip process.
// SetUp forks Xvfb, learns its display number over a pipe and puts that number into DISPLAY, so
// both the command under test and the clipboard() helper reach the same private server. TearDown
// stops the server and reaps it.
class Clipboard : public Dispatch {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/xclip", X_OK) != 0)
      GTEST_SKIP() << "Xvfb or xclip is not installed";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    xvfb_ = ::fork();
    ASSERT_GE(xvfb_, 0);
    if (xvfb_ == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent's write end is closed by now, so a server that exits without reporting gives end
    // of file and an empty number instead of a read that blocks.
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not report a display";
    display_.emplace("DISPLAY", (":" + number).c_str());
  }
  void TearDown() override {
    // After a skip or a failed fork xvfb_ is still -1, and kill with -1 would signal every process
    // this user may signal.
    if (xvfb_ > 0) {
      ::kill(xvfb_, SIGTERM);
      ::waitpid(xvfb_, nullptr, 0);
    }
  }
  std::string clipboard() { return testkit::run_shell("xclip -o -selection clipboard"); }

  pid_t xvfb_ = -1;
  std::optional<testkit::ScopedEnv> display_;
};

TEST_F(Clipboard, LastAnswerAndWholeConversation) {
  testkit::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  session_.messages_mut().push_back(ApiMessage{"assistant", {ContentBlock::Text{"answer one"}}});
  ASSERT_TRUE(run("/copy"));
  EXPECT_EQ(out(), "\x1b[32mCopied to clipboard\x1b[0m\n");
  EXPECT_TRUE(testkit::eventually([&] { return clipboard() == "answer one"; }, 10s)) << clipboard();
  ASSERT_TRUE(run("/copy all"));
  EXPECT_TRUE(
      testkit::eventually([&] { return clipboard().starts_with("# Vesk Chat Export\n\n"); }, 10s))
      << clipboard();
}

}  // namespace
}  // namespace vesk::repl::commands
