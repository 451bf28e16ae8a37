// The settings list in a real terminal: the built program, in each front end, inside a private tmux
// server, against the scripted model peer; keys go in through tmux, the screen is read back.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/scripted_peer.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"

namespace vesk::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::eventually;
using testkit::shell_quote;

constexpr int kCols = 100;
constexpr int kRows = 12;

// Both front ends: line mode (true) and the full-screen interface (false).
class SettingsTmux : public ::testing::TestWithParam<bool> {
 protected:
  bool line_mode() const { return GetParam(); }
  void SetUp() override {
    if (!testkit::TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
    std::string tmpl = (testkit::outside_temp_root(QETA_BINARY_DIR) / "settings-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = fs::canonical(tmpl);
    fs::create_directories(home() / ".vesk");
    fs::create_directories(project());
    tmux_ = std::make_unique<testkit::TmuxServer>(home(), "vesk-settings");
    testkit::write_file(
        home() / "v",
        "cd " + shell_quote(project().string()) +
            " && ANTHROPIC_API_KEY=k ANTHROPIC_BASE_URL=" + shell_quote(peer_.url("")) + " exec " +
            shell_quote((fs::path(QETA_BINARY_DIR) / "vesk").string()) +
            (line_mode() ? " --json" : "") + " -p anthropic -m m\n");
    ASSERT_TRUE(tmux_->start("PS1='$ ' /bin/sh", kCols, kRows));
  }
  void TearDown() override {
    tmux_.reset();
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }
  fs::path home() const { return base_ / "home"; }
  fs::path project() const { return base_ / "proj"; }
  void keys(const std::string& args) { tmux_->run("send-keys -t t " + args); }
  std::string all(bool styles = false) {
    return tmux_->run(std::string("capture-pane -p ") + (styles ? "-e " : "") + "-t t");
  }
  bool shows(const std::string& text, bool styles = false) {
    return eventually([&] { return all(styles).find(text) != std::string::npos; }, 20s);
  }
  void start() {
    keys("-l " + shell_quote("sh ~/v; echo STATUS=$?"));
    keys("Enter");
    ASSERT_TRUE(shows(line_mode() ? "❯" : "/help for commands")) << all();
  }
  // Types the text, waits until the editor shows it, then sends Enter on its own.
  void type_line(const std::string& text) {
    keys("-l " + shell_quote(text));
    ASSERT_TRUE(shows(line_mode() ? "❯ " + text : text)) << all();
    // Keys that arrive together with Enter read as a paste in full screen.
    if (!line_mode()) std::this_thread::sleep_for(150ms);
    keys("Enter");
  }
  // The session's own screen is back once the list has gone.
  bool back_in_session() {
    return eventually(
        [&] {
          const std::string screen = all();
          const auto list = screen.rfind("↑↓");
          // Line mode leaves the list above its editor; full screen draws its own frame again.
          if (line_mode()) return list == std::string::npos || screen.rfind("❯") > list;
          return list == std::string::npos &&
                 screen.find("/help for commands") != std::string::npos;
        },
        20s);
  }

  fs::path base_;
  std::unique_ptr<testkit::TmuxServer> tmux_;
  testkit::ScriptedPeer peer_;
};

TEST_P(SettingsTmux, ArrowsScrollEnterEditsEscReturns) {
  start();
  type_line("/settings");
  ASSERT_TRUE(shows("↑↓ navigate  Enter edit  Esc cancel")) << all();
  // The selected row is bold green; 8 list lines fit in 12 rows.
  EXPECT_TRUE(shows("1. Default provider", true)) << all(true);
  EXPECT_NE(all(true).find("\x1b[1m\x1b[32m   1. Default provider"), std::string::npos)
      << all(true);
  for (int i = 0; i < 4; ++i) keys("Down");
  ASSERT_TRUE(shows("\x1b[1m\x1b[32m   5. Port", true)) << all(true);
  for (int i = 0; i < 5; ++i) keys("Down");
  // Row 10 is now the last visible line: the list has scrolled past "Provider".
  ASSERT_TRUE(shows("\x1b[1m\x1b[32m  10. Startup budget ms", true)) << all(true);
  EXPECT_EQ(all().find("Default provider"), std::string::npos) << all();
  for (int i = 0; i < 5; ++i) keys("Up");
  ASSERT_TRUE(shows("\x1b[1m\x1b[32m   5. Port", true)) << all(true);
  keys("Enter");
  ASSERT_TRUE(shows("Port (mlx.port)")) << all();
  EXPECT_TRUE(shows("Hint: 8765 for mlx-tarvo")) << all();
  keys("-l 8765");
  ASSERT_TRUE(shows("New value: 8765")) << all();
  keys("Enter");
  ASSERT_TRUE(shows("Saved. ↑↓ continue  Enter edit  Esc return to chat")) << all();
  EXPECT_TRUE(shows("5. Port                     8765")) << all();
  keys("Enter");
  ASSERT_TRUE(shows("Current: 8765")) << all();
  keys("-l abc");
  ASSERT_TRUE(shows("New value: abc")) << all();
  keys("Enter");
  ASSERT_TRUE(shows("Not saved. ↑↓ continue  Enter edit  Esc return to chat")) << all();
  EXPECT_TRUE(shows("5. Port                     abc")) << all();
  keys("Escape");
  ASSERT_TRUE(back_in_session()) << all();
  EXPECT_NE(testkit::read_file(home() / ".vesk/config.toml").find("port = 8765"),
            std::string::npos);
  EXPECT_EQ(testkit::read_file(home() / ".vesk/vesk.env"), "VESK_MLX_PORT=8765\n");
}

TEST_P(SettingsTmux, DelegatesOpenThePicker) {
  const fs::path dir = home() / ".vesk/delegates/provider.default";
  testkit::write_file(dir / "a.yaml", "label: Alpha\nvalue: alpha\ndescription: first one\n");
  testkit::write_file(dir / "b.yaml", "label: Beta\nvalue: beta\n");
  testkit::write_file(dir / "c.yml", "label: Gamma\nvalue: gamma\n");
  testkit::write_file(home() / ".vesk/models/local.yaml",
                      "models:\n  - model_id: tiny-1\n    display_name: Tiny One\n"
                      "  - model_id: tiny-2\n");
  start();
  type_line("/settings");
  ASSERT_TRUE(shows("1. Default provider         anthropic  [2 options]")) << all();
  keys("Enter");
  // The title row has scrolled off the 12-row terminal; the current value is still there.
  ASSERT_TRUE(shows("Current: anthropic")) << all();
  ASSERT_TRUE(shows("\x1b[1m\x1b[32m▶ Alpha", true)) << all(true);
  EXPECT_TRUE(shows("    Beta")) << all();
  EXPECT_EQ(all().find("Gamma"), std::string::npos) << all();
  keys("Down");
  ASSERT_TRUE(shows("\x1b[1m\x1b[32m▶ Beta", true)) << all(true);
  keys("Enter");
  ASSERT_TRUE(shows("Saved. ↑↓ continue")) << all();
  EXPECT_TRUE(shows("1. Default provider         beta")) << all();
  for (int i = 0; i < 5; ++i) keys("Down");
  ASSERT_TRUE(shows("\x1b[1m\x1b[32m   6. Model", true)) << all(true);
  keys("Enter");
  EXPECT_TRUE(shows("▶ Tiny One")) << all();
  EXPECT_TRUE(shows("    tiny-2")) << all();
  // Esc in the picker goes back to the list and keeps its status.
  keys("Escape");
  ASSERT_TRUE(shows("Saved. ↑↓ continue")) << all();
  EXPECT_EQ(all().find("Tiny One"), std::string::npos) << all();
  keys("Escape");
  ASSERT_TRUE(back_in_session()) << all();
  EXPECT_NE(testkit::read_file(home() / ".vesk/config.toml").find("default = \"beta\""),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(FrontEnds, SettingsTmux, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "LineMode" : "FullScreen"; });

}  // namespace
}  // namespace vesk::app
