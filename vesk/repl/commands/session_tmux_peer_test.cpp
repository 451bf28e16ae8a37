// /session and /recap across two runs of the built program in line mode, in a private tmux
// server against a scripted model: the first run saves, tags, renames and recaps its
// conversation; the second resumes it by title and sends it, recap included, with its next
// prompt, then forks, archives and deletes.
#include "vesk/repl/commands/tmux_fixture.h"

namespace vesk::repl::commands {
namespace {
using namespace tmuxtest;

class SessionTmux : public ::testing::Test, protected TmuxDriver {
 protected:
  void SetUp() override {
    if (!testkit::TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
    open("session", 160, 50);
  }
  void TearDown() override { close(); }
  fs::path sessions() const { return home() / ".vesk/sessions"; }
  std::vector<std::string> saved_ids() {
    std::vector<std::string> ids;
    std::error_code ec;
    for (auto it = fs::directory_iterator(sessions(), ec); it != fs::directory_iterator(); ++it)
      if (it->path().extension() == ".toml") ids.push_back(it->path().stem().string());
    return ids;
  }
};

TEST_F(SessionTmux, SaveRenameRecapThenResumeInANewRun) {
  start(true);
  reply("In summary, the parser is in src/p.cpp.");
  ASSERT_TRUE(command("where is the parser?", "the parser is in src/p.cpp")) << all();
  ASSERT_TRUE(command("/session save", "Saved:")) << all();
  ASSERT_EQ(saved_ids().size(), 1u);
  const std::string id = saved_ids()[0];
  ASSERT_TRUE(command("/session tag work", "Tagged: " + id + " \u2192 work")) << all();
  ASSERT_TRUE(command("/session rename " + id + " Fix parser", "Renamed: " + id)) << all();
  ASSERT_TRUE(command("/session list", "  " + id + "  title=Fix parser  tag=work  mtime="))
      << all();
  reply("You were looking for the parser.");
  const fs::path recap = home() / ".vesk/memory/recaps" / (id + "-1.md");
  ASSERT_TRUE(command("/recap", "Recap saved: " + recap.string())) << all();
  EXPECT_NE(testkit::read_file(recap).find("You were looking for the parser."), std::string::npos);
  quit();

  start(true);
  ASSERT_TRUE(command("/session Fix parser", "Resumed: " + id + " (2 messages)")) << all();
  reply("In summary, carry on.");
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
