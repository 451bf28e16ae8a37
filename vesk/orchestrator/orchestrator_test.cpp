#include "vesk/orchestrator/orchestrator.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <sstream>

namespace vesk::repl::commands::orchestrator {
namespace {

// Standard output of `f`.
template <class F>
std::string printed(F f) {
  std::ostringstream s;
  auto* old = std::cout.rdbuf(s.rdbuf());
  f();
  std::cout.rdbuf(old);
  return s.str();
}

std::string red(std::string_view t) { return "\x1b[31m" + std::string(t) + "\x1b[0m\n"; }

TEST(OrchestratorText, ClientLinesArePrintedWithoutControls) {
  const std::pair<const char*, const char*> cases[] = {
      {"hello", "hello"},
      {"\x1b[2J\x1b[31mred\x1b[0m", "red"},
      {"a\x1b]0;title\x07"
       "b",
       "ab"},
      {"a\x1b]52;c;ZXZpbA==\x1b\\b", "ab"},
      {"x\xc2\x9b"
       "31my",
       "x31my"},
      {"bell\x07 tab\tdel\x7f", "bell tab del"},
      {"\x1b(Bcharset", "charset"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(server::printable(in), want) << in;
  EXPECT_FALSE(server::should_print_client_event("   zorbel_event: pane.ready  "));
  EXPECT_FALSE(server::should_print_client_event("   "));
  EXPECT_TRUE(server::should_print_client_event(" zorbel: x"));
  EXPECT_EQ(printed([] { server::print_client_event("  hello\r"); }),
            "\x1b[90m[orchestrator client] hello\x1b[0m\n");
  EXPECT_EQ(printed([] { server::print_client_event("\x1b[2J"); }), "");
}

TEST(OrchestratorCommand, InactiveTexts) {
  ASSERT_FALSE(is_active());
  EXPECT_EQ(printed([] { command("stop"); }), "Orchestrator not running.\n");
  EXPECT_EQ(printed([] { command("status extra"); }),
            "Orchestrator INACTIVE. Run /orchestrator to start.\n");
  EXPECT_EQ(printed([] { command("pane top_left zsh"); }),
            red("Orchestrator inactive. Run /orch first."));
  EXPECT_EQ(dispatch_pane_start("x", "y"),
            std::make_pair(true, std::string("Orchestrator inactive. Run /orch first.")));
}

TEST(OrchestratorCommand, PaneCommandsAndBroadcastWhileActive) {
  std::vector<std::string> got;
  add_client([&](std::string_view l) {
    got.emplace_back(l);
    return true;
  });
  add_client([](std::string_view) { return false; });
  ACTIVE.store(true);  // the flag alone: no listener on the machine's port
  EXPECT_EQ(printed([] { command("pane Top_Left zsh"); }), red("Invalid pane target: Top_Left"));
  EXPECT_EQ(printed([] { command("pane top_left bash"); }), red("Invalid provider: bash"));
  EXPECT_EQ(printed([] { command("pane top_left"); }),
            red("usage: /orch pane <top_left|top_right|bottom_left|bottom_right> <provider>"));
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(client_count(), 2u);
  const std::string out = printed([] { command("pane  bottom_right   claude"); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(client_count(), 1u);  // the failing client was dropped
  const auto at = got[0].find("orch-");
  const std::string id = got[0].substr(at, got[0].find(',', at) - at);
  EXPECT_GT(id.size(), 20u);
  EXPECT_EQ(got[0], "zorbel: {version: 1, command_id: " + id +
                        ", action: pane.start, target: bottom_right, provider: claude}\n");
  EXPECT_EQ(out, "\x1b[36mZorbel command queued: " + id + " bottom_right -> claude\x1b[0m\n");
  broadcast_if_active("two\nlines\n\n");
  broadcast_if_active("\n\n");
  EXPECT_EQ(got[1], "two\nlines\n");
  EXPECT_EQ(got[2], "\n");
  EXPECT_EQ(printed([] { command("status"); }),
            "\x1b[32mOrchestrator ACTIVE \u2014 1 client(s) at 127.0.0.1:48990\x1b[0m\n");
  EXPECT_EQ(printed([] { command("start"); }),
            "\x1b[33mOrchestrator already running at 127.0.0.1:48990\x1b[0m\n");
  EXPECT_EQ(printed([] { command("stop now"); }), "\x1b[33mOrchestrator stopped.\x1b[0m\n");
  broadcast_if_active("unseen");
  EXPECT_EQ(got.size(), 3u);
}

TEST(OrchestratorServer, AWriteThatIsNotTakenTimesOut) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const std::string big(1 << 22, 'x');  // more than any socket buffer holds
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(server::write_all(sv[0], big, std::chrono::milliseconds(200)));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
  EXPECT_TRUE(server::write_all(sv[1], "small\n", std::chrono::milliseconds(200)));
  ::close(sv[1]);
  EXPECT_FALSE(server::write_all(sv[0], "after close\n", std::chrono::milliseconds(200)));
  ::close(sv[0]);
}

}  // namespace
}  // namespace vesk::repl::commands::orchestrator
