// /model and /mode in the built program, in each front end, inside a private tmux server: the
// report shows, and the next prompt reaches the scripted model peer under the new model.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "testkit/anthropic_sse.h"
#include "testkit/scripted_peer.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/repl/commands/tmux_fixture.h"

namespace vesk::repl::commands {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::shell_quote;

// Runs the built program in a tmux pane, once per front end, with a scripted model peer in place
// of the real service. SetUp makes a scratch directory holding a home and a project and starts a
// shell in tmux; start() launches the program from there, submit() types a line, and shows() polls
// the captured pane until a text appears. The helpers use ASSERT macros, which leave only the
// helper itself, so a test goes on after a helper has failed.
class ModelTmux : public ::testing::TestWithParam<bool> {
 protected:
  bool line_mode() const { return GetParam(); }
  void SetUp() override {
    if (!testkit::TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
    // mkdtemp replaces the XXXXXX in place, so it needs this writable string and not a temporary.
    std::string tmpl = (testkit::outside_temp_root(QETA_BINARY_DIR) / "model-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = fs::canonical(tmpl);
    fs::create_directories(home() / ".vesk");
    fs::create_directories(project());
    tmux_ = std::make_unique<testkit::TmuxServer>(home(), "vesk-model");
    ASSERT_TRUE(tmux_->start("PS1='$ ' /bin/sh", 120, 40));
  }
  void TearDown() override {
    tmux_.reset();
    std::error_code ec;
    // TearDown also runs after a skip or a failed mkdtemp, when base_ is still empty and there is
    // nothing to remove. The error_code overload keeps a failed removal from throwing.
    if (!base_.empty()) fs::remove_all(base_, ec);
  }
  fs::path home() const { return base_ / "home"; }
  fs::path project() const { return base_ / "proj"; }
  void start() {
    // A script keeps the typed command short; the long line with its environment and quoted paths
    // never has to pass through the terminal.
    testkit::write_file(
        home() / "v",
        "cd " + shell_quote(project().string()) +
            " && ANTHROPIC_API_KEY=k ANTHROPIC_BASE_URL=" + shell_quote(peer_.url("")) + " exec " +
            shell_quote((fs::path(QETA_BINARY_DIR) / "vesk").string()) +
            (line_mode() ? " --json" : "") + " -p anthropic -m m\n");
    submit("sh ~/v", "sh ~/v");
    ASSERT_TRUE(shows("permissions on")) << all();
  }
  void submit(const std::string& text, const std::string& seen) {
    // With -l tmux sends the text literally, so no word in it is taken for a key name.
    tmux_->run("send-keys -t t -l " + shell_quote(text));
    ASSERT_TRUE(shows(seen)) << all();
    // Keys that arrive together with Enter read as a paste in full screen.
    std::this_thread::sleep_for(150ms);
    tmux_->run("send-keys -t t Enter");
  }
  // Lines the terminal wrapped are joined (-J); the full screen wraps its own at spaces.
  std::string all() { return tmux_->run("capture-pane -p -J -t t -S -200"); }
  // The whole capture is searched, scrollback included, so a text that appeared earlier matches at
  // once.
  bool shows(const std::string& text) {
    return testkit::eventually([&] { return all().find(text) != std::string::npos; }, 30s);
  }

  fs::path base_;
  testkit::ScriptedPeer peer_{testkit::Reply::sse(
      testkit::anthropic_sse::text_round("All done here, nothing further to add.", "x"))};
  // Made in SetUp because it needs home(), which has no value until base_ is set.
  std::unique_ptr<testkit::TmuxServer> tmux_;
};

TEST_P(ModelTmux, ModelSwitchesTheNextRequestAndModeCycles) {
  start();
  submit("/model x", "/model x");
  // The expected text and the screen both go through flowing(), as the message with its long path
  // may be broken over several lines.
  const std::string saved = tmuxtest::flowing("Model set to: x (saved to " +
                                              (home() / ".vesk/config.toml").string() + ")");
  ASSERT_TRUE(testkit::eventually(
      [&] { return tmuxtest::flowing(all()).find(saved) != std::string::npos; }, 30s))
      << all();
  submit("/mode plan", "/mode plan");
  ASSERT_TRUE(shows("Mode: PLAN")) << all();
  submit("say hi", "say hi");
  ASSERT_TRUE(peer_.wait_for_requests(1, 60s));
  // The program was launched with "-m m", so "x" can only come from the /model command. A body
  // without the key yields "" and fails the comparison instead of throwing.
  EXPECT_EQ(nlohmann::json::parse(peer_.requests()[0].body).value("model", ""), "x");
  ASSERT_TRUE(shows("All done here")) << all();
}

INSTANTIATE_TEST_SUITE_P(FrontEnds, ModelTmux, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "LineMode" : "FullScreen"; });

}  // namespace
}  // namespace vesk::repl::commands
