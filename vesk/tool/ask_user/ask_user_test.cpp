/*
 * Runs the question tool in-process along both of its answer paths. The line path swaps the
 * process's own descriptors 0 and 1 for a scope, so the tool meets first a plain file and then a
 * pseudo-terminal. The full-screen path plays the interface on the test thread while a second
 * thread waits inside call_body. The route flag and the installed sender outlive a single call, so
 * each test sets the flag before it asks.
 */
#include "vesk/tool/ask_user/ask_user.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "testkit/temp_home.h"
#include "vesk/provider/sampling.h"
#include "vesk/tool/ask_user/ui.h"

namespace vesk::tool::ask_user {
namespace {

// Points standard input at `fd` (and standard output at a file) for the scope.
class Redirect {
 public:
  Redirect(int in_fd, const std::filesystem::path& out)
      : saved_in_(::dup(STDIN_FILENO)), saved_out_(::dup(STDOUT_FILENO)) {
    // Text buffered for the old standard output has to leave before the descriptor changes, or it
    // would land in the capture file.
    std::fflush(stdout);
    ::dup2(in_fd, STDIN_FILENO);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, STDOUT_FILENO);
    ::close(o);
  }
  ~Redirect() {
    // Whatever stdio still holds belongs to the capture file, so it is flushed before descriptor 1
    // is put back.
    std::fflush(stdout);
    ::dup2(saved_in_, STDIN_FILENO);
    ::dup2(saved_out_, STDOUT_FILENO);
    ::close(saved_in_);
    ::close(saved_out_);
  }

 private:
  int saved_in_, saved_out_;
};

TEST(AskUser, LinePathNeedsATerminalAndTrimsTheAnswer) {
  testkit::TempDir dir;
  provider::route_log::set_tui_active(false);
  EXPECT_EQ(factory()->call({{"q", "x"}}, "/", {}),
            ToolOutput::err("tool error [input]: missing field 'question'"));
  {
    testkit::write_file(dir.path() / "in.txt", "yes\n");
    const int f = ::open((dir.path() / "in.txt").c_str(), O_RDONLY);
    std::pair<std::string, bool> r;
    {
      Redirect redirect(f, dir.path() / "out");
      r = tool::call_body({{"question", "Proceed? "}});
    }
    ::close(f);
    EXPECT_EQ(r, std::make_pair(std::string("ask_user requires an interactive terminal"), true));
    EXPECT_EQ(testkit::read_file(dir.path() / "out"), "");  // the question was not shown
  }
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::string typed = "  yes \t\n";
  // The line waits in the pseudo-terminal's input queue until the tool reads it; the newline is
  // what completes it for a line-wise read.
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  std::pair<std::string, bool> r;
  {
    Redirect redirect(slave, dir.path() / "out");
    r = tool::call_body({{"question", "Proceed? "}});
  }
  EXPECT_EQ(r, std::make_pair(std::string("yes"), false));
  EXPECT_EQ(testkit::read_file(dir.path() / "out"), "Proceed? ");
  ::close(master);
  ::close(slave);
}

TEST(AskUser, FullScreenPathAnswersThroughTheReply) {
  provider::route_log::set_tui_active(true);
  // Counts on no sender having been installed earlier in this process: the flag alone must give an
  // error and not a wait.
  EXPECT_EQ(tool::call_body({{"question", "q"}}),
            std::make_pair(std::string("TUI sender not available"), true));
  auto [tx, rx] = rt::unbounded_channel<repl::EngineEvent>();
  ui::set_ui_sender(tx);
  std::pair<std::string, bool> first, second;
  // call_body returns only after the reply is settled, so it needs a thread of its own while this
  // one receives the event.
  std::thread asker([&] { first = tool::call_body({{"question", "Which file?"}}); });
  auto ev = rx.recv();
  ASSERT_TRUE(ev);
  auto* need = ev->get_if<repl::EngineEvent::NeedsInput>();
  ASSERT_NE(need, nullptr);
  EXPECT_EQ(need->question, "Which file?");
  ASSERT_TRUE(need->reply.send(" a.txt "));
  asker.join();
  EXPECT_EQ(first, std::make_pair(std::string(" a.txt "), false));  // as sent, not trimmed

  std::thread again([&] { second = tool::call_body({{"question", "Again?"}}); });
  auto ev2 = rx.recv();
  ASSERT_TRUE(ev2);
  ev2 = std::nullopt;  // the interface replaced the question: its reply is dropped unanswered
  again.join();
  EXPECT_EQ(second, std::make_pair(std::string("user input channel closed"), true));
  provider::route_log::set_tui_active(false);
}

}  // namespace
}  // namespace vesk::tool::ask_user
