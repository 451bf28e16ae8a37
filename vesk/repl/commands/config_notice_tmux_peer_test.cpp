// A mistaken configuration file, as a new user meets it in the full-screen session: the note
// that start-up gave on standard error, which the screen covers, is in the transcript.
#include "vesk/repl/commands/tmux_fixture.h"

namespace vesk::repl::commands {
namespace {
using namespace tmuxtest;

class ConfigNoticeTmux : public ::testing::Test, protected TmuxDriver {
 protected:
  void SetUp() override {
    if (!testkit::TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
    open("cfgnote", 200, 50);
  }
  void TearDown() override { close(); }
};

TEST_F(ConfigNoticeTmux, BrokenFilesAreNamedWithTheirPlaceInTheTranscript) {
  testkit::write_file(home() / ".vesk/permissions.toml",
                      "mode = \"ask\"\nallow = [\"Read(*)\", 3]\n");
  testkit::write_file(home() / ".vesk/mcp.toml", "[servers.x]\ncommand = \"x\"\n[\n");
  start(false);
  const std::string perms = (home() / ".vesk/permissions.toml").string();
  // The notes wrap at the screen's width, and where they break depends on the paths' length.
  ASSERT_TRUE(shows_flowing("cannot read permission rules " + perms)) << all();
  EXPECT_TRUE(shows_flowing("`allow` at line 2 column 9")) << all();
  EXPECT_TRUE(shows_flowing((home() / ".vesk/mcp.toml").string())) << all();
  EXPECT_TRUE(shows_flowing("at line 3 column 2; nothing in this file is in effect")) << all();
  const std::size_t before = count("STATUS=");
  submit("/exit");
  ASSERT_TRUE(more("STATUS=", before)) << all();
}

}  // namespace
}  // namespace vesk::repl::commands
