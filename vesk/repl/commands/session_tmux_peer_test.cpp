// /session and /recap across two runs of the built program in line mode, in a private tmux
// server against a scripted model: the first run saves, tags, renames and recaps its
// conversation; the second resumes it by title and sends it, recap included, with its next
// prompt, then forks, archives and deletes.
#include <gtest/gtest.h>

#include <thread>

#include "testkit/anthropic_sse.h"
#include "testkit/scripted_peer.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"

namespace vesk::repl::commands {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::shell_quote;

class SessionTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
    std::string tmpl = (testkit::outside_temp_root(QETA_BINARY_DIR) / "session-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = fs::canonical(tmpl);
    fs::create_directories(project());
    fs::create_directories(home());
    tmux_ = std::make_unique<testkit::TmuxServer>(home(), "vesk-session");
    ASSERT_TRUE(tmux_->start("PS1='$ ' /bin/sh", 160, 50));
    testkit::write_file(
        home() / "v",
        "cd " + shell_quote(project().string()) +
            " && ANTHROPIC_API_KEY=k ANTHROPIC_BASE_URL=" + shell_quote(peer_.url("")) + " exec " +
            shell_quote((fs::path(QETA_BINARY_DIR) / "vesk").string()) +
            " --json -p anthropic -m m\n");
  }
  void TearDown() override {
    tmux_.reset();
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }
  fs::path home() const { return base_ / "home"; }
  fs::path project() const { return base_ / "proj"; }
  fs::path sessions() const { return home() / ".vesk/sessions"; }

  void start() {
    const std::size_t before = count("permissions on");
    submit("sh ~/v; echo STATUS=$?");
    ASSERT_TRUE(testkit::eventually([&] { return count("permissions on") > before; }, 30s))
        << all();
  }
  void quit() {
    const std::size_t before = count("STATUS=0");
    tmux_->run("send-keys -t t C-d");
    ASSERT_TRUE(testkit::eventually([&] { return count("STATUS=0") > before; }, 30s)) << all();
  }
  void submit(const std::string& text) {
    tmux_->run("send-keys -t t -l " + shell_quote(text));
    ASSERT_TRUE(testkit::eventually([&] { return all().find(text) != std::string::npos; }, 30s))
        << all();
    std::this_thread::sleep_for(150ms);
    tmux_->run("send-keys -t t Enter");
  }
  std::size_t count(const std::string& text) {
    const std::string screen = all();
    std::size_t n = 0;
    for (auto at = screen.find(text); at != std::string::npos; at = screen.find(text, at + 1)) ++n;
    return n;
  }
  // Sends the line and waits for one more `text` on the screen.
  bool command(const std::string& line, const std::string& text) {
    const std::size_t before = count(text);
    submit(line);
    return testkit::eventually([&] { return count(text) > before; }, 30s);
  }
  std::string all() { return tmux_->run("capture-pane -p -J -t t -S -3000"); }
  std::vector<std::string> saved_ids() {
    std::vector<std::string> ids;
    std::error_code ec;
    for (auto it = fs::directory_iterator(sessions(), ec); it != fs::directory_iterator(); ++it)
      if (it->path().extension() == ".toml") ids.push_back(it->path().stem().string());
    return ids;
  }

  fs::path base_;
  testkit::ScriptedPeer peer_;
  std::unique_ptr<testkit::TmuxServer> tmux_;
};

TEST_F(SessionTmux, SaveRenameRecapThenResumeInANewRun) {
  start();
  peer_.push_reply(testkit::Reply::sse(
      testkit::anthropic_sse::text_round("In summary, the parser is in src/p.cpp.", "m")));
  ASSERT_TRUE(command("where is the parser?", "the parser is in src/p.cpp")) << all();
  ASSERT_TRUE(command("/session save", "Saved:")) << all();
  ASSERT_EQ(saved_ids().size(), 1u);
  const std::string id = saved_ids()[0];
  ASSERT_TRUE(command("/session tag work", "Tagged: " + id + " \u2192 work")) << all();
  ASSERT_TRUE(command("/session rename " + id + " Fix parser", "Renamed: " + id)) << all();
  ASSERT_TRUE(command("/session list", "  " + id + "  title=Fix parser  tag=work  mtime="))
      << all();
  peer_.push_reply(testkit::Reply::sse(
      testkit::anthropic_sse::text_round("You were looking for the parser.", "m")));
  const fs::path recap = home() / ".vesk/memory/recaps" / (id + "-1.md");
  ASSERT_TRUE(command("/recap", "Recap saved: " + recap.string())) << all();
  EXPECT_NE(testkit::read_file(recap).find("You were looking for the parser."), std::string::npos);
  quit();

  start();
  ASSERT_TRUE(command("/session Fix parser", "Resumed: " + id + " (2 messages)")) << all();
  peer_.push_reply(
      testkit::Reply::sse(testkit::anthropic_sse::text_round("In summary, carry on.", "m")));
  ASSERT_TRUE(command("and the lexer?", "carry on")) << all();
  const auto reqs = peer_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(reqs[2].body.find("where is the parser?"), std::string::npos) << reqs[2].body;
  EXPECT_NE(reqs[2].body.find("the parser is in src/p.cpp"), std::string::npos);
  EXPECT_NE(reqs[2].body.find("<vesk-recap>\\nYou were looking for the parser."), std::string::npos)
      << reqs[2].body;
  EXPECT_NE(reqs[2].body.find("and the lexer?"), std::string::npos);

  ASSERT_TRUE(command("/session fork " + id + " --load", "Loaded: ")) << all();
  EXPECT_TRUE(count("Forked: " + id + " \u2192 ") > 0) << all();
  const auto ids = saved_ids();
  ASSERT_EQ(ids.size(), 2u);
  const std::string fork = ids[0] == id ? ids[1] : ids[0];
  ASSERT_TRUE(command("/session delete " + fork, "Cannot delete active session (use --force)"))
      << all();
  EXPECT_TRUE(fs::exists(sessions() / (fork + ".toml")));
  ASSERT_TRUE(command("/session delete " + id, "Deleted: " + id + " (moved to Trash)")) << all();
  EXPECT_FALSE(fs::exists(sessions() / (id + ".toml")));
  std::size_t trashed = 0;
  for (const auto& e : fs::directory_iterator(home() / ".Trash"))
    trashed += e.path().filename().string().starts_with(id + ".toml") ? 1 : 0;
  EXPECT_EQ(trashed, 1u);
  ASSERT_TRUE(command("/session archive " + fork, "Archived: " + fork)) << all();
  EXPECT_TRUE(fs::exists(sessions() / "archived" / (fork + ".toml")));
  quit();
}

}  // namespace
}  // namespace vesk::repl::commands
