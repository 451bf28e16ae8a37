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

// A misspelt key drops what it holds without a word from the reader: a deny list under another
// name, computer use's switch. Each is named with its place in both front ends; the rest of the
// file still holds.
class UnknownKeyTmux : public ::testing::TestWithParam<bool>, protected TmuxDriver {
 protected:
  void SetUp() override {
    if (!testkit::TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
    open("unknownkey", 200, 50);
  }
  void TearDown() override { close(); }
};

TEST_P(UnknownKeyTmux, MisspeltKeysAreNamedWithTheirPlace) {
  testkit::write_file(home() / ".vesk/permissions.toml",
                      "mode = \"bypass\"\ndenny = [\"Bash(echo*)\"]\n");
  testkit::write_file(home() / ".vesk/computer.toml",
                      "[computer]\nenabeld = true\nbackend = \"x11\"\n");
  reply("In summary, NOTED.");
  start(GetParam());
  submit("hello");
  ASSERT_TRUE(shows("NOTED")) << all();
  const std::string perms = (home() / ".vesk/permissions.toml").string();
  const std::string computer = (home() / ".vesk/computer.toml").string();
  EXPECT_TRUE(shows_flowing(perms + ": unknown key `denny` at line 2 column 1 is ignored"))
      << all();
  EXPECT_TRUE(
      shows_flowing(computer + ": unknown key `computer.enabeld` at line 2 column 1 is ignored"))
      << all();
  EXPECT_TRUE(shows_flowing(computer + ": `computer.backend` at line 3 column 11: unknown value "
                                       "\"x11\" (expected one of [\"osascript\", \"cua-driver\"])"))
      << all();
  // Each is named once.
  EXPECT_EQ(count("`denny`"), 1u) << all();
  EXPECT_EQ(count("`computer.enabeld`"), 1u) << all();
  const std::size_t before = count("STATUS=");
  submit("/exit");
  ASSERT_TRUE(more("STATUS=", before)) << all();
}

INSTANTIATE_TEST_SUITE_P(FrontEnds, UnknownKeyTmux, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "LineMode" : "FullScreen"; });

}  // namespace
}  // namespace vesk::repl::commands
