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

// What a full-screen turn leaves under ~/.vesk holds everything typed: its session files and
// their folders are the user's alone, and so is the export of the conversation.
TEST_F(SessionTmux, AFullScreenTurnLeavesItsFilesToTheUserAlone) {
  start(false);
  reply("In summary, the secret is safe.");
  ASSERT_TRUE(command("my secret is 1234", "the secret is safe")) << all();
  ASSERT_TRUE(command("/export", "Exported to: ")) << all();
  const std::size_t before = count("STATUS=0");
  submit("/exit");
  ASSERT_TRUE(more("STATUS=0", before)) << all();
  auto mode = [](const fs::path& p) {
    return static_cast<unsigned>(fs::symlink_status(p).permissions() & fs::perms::mask);
  };
  const auto ids = saved_ids();
  ASSERT_FALSE(ids.empty()) << all();
  EXPECT_EQ(mode(sessions()), 0700u);
  for (const auto& id : ids) {
    EXPECT_NE(testkit::read_file(sessions() / (id + ".toml")).find("my secret is 1234"),
              std::string::npos);
    EXPECT_EQ(mode(sessions() / (id + ".toml")), 0600u) << id;
  }
  std::size_t exports = 0;
  EXPECT_EQ(mode(home() / ".vesk/exports"), 0700u);
  for (const auto& e : fs::directory_iterator(home() / ".vesk/exports")) {
    EXPECT_EQ(mode(e.path()), 0600u) << e.path();
    ++exports;
  }
  EXPECT_EQ(exports, 1u);
  // Every other file the run left in those folders is private as well.
  for (const fs::path& dir : {sessions(), home() / ".vesk/logs"}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         it != fs::recursive_directory_iterator(); ++it)
      EXPECT_EQ(mode(it->path()) & 077, 0u) << it->path();
  }
}

// A full-screen session with checkpoints keeps copies of the project, .env included, in its
// shadow repository and its backups: under a permissive umask, and with the folders an earlier
// version left open, nothing there or in the sessions is readable by another account.
TEST_F(SessionTmux, CheckpointsAndBackupsOfAFullScreenSessionAreTheUsersAlone) {
  testkit::write_file(home() / ".vesk/config.toml", "[checkpoint]\nenabled = true\n");
  testkit::write_file(home() / ".gitconfig", "");
  for (const char* d : {".vesk/checkpoints", ".vesk/backups"}) {
    fs::create_directories(home() / d);
    fs::permissions(home() / d, fs::perms(0755));
  }
  testkit::write_file(project() / ".env", "SECRET=1234\n");
  testkit::write_file(project() / "notes.txt", "old notes\n");
  peer_.push_reply(testkit::Reply::sse(testkit::anthropic_sse::tool_round(
      "w1", "write", {{"path", "notes.txt"}, {"content", "new notes\n"}, {"overwrite", true}},
      "m")));
  peer_.push_reply(testkit::Reply::sse(
      testkit::anthropic_sse::tool_round("b1", "bash", {{"command", "cat notes.txt"}}, "m")));
  reply("In summary, PRIVATE-DONE.");
  submit("umask 022");
  start(false, " --pm bypass");
  ASSERT_TRUE(command("rewrite the notes", "PRIVATE-DONE")) << all();
  const std::string screen = all();
  const std::size_t before = count("STATUS=0");
  submit("/exit");
  ASSERT_TRUE(more("STATUS=0", before)) << all();
  ASSERT_EQ(testkit::read_file(project() / "notes.txt"), "new notes\n") << screen;
  // Both hold a copy of the project, the secret included.
  const fs::path shadow = (*fs::directory_iterator(home() / ".vesk/checkpoints")).path();
  EXPECT_EQ(testkit::run_shell("git --git-dir " + shell_quote(shadow.string()) + " show HEAD:.env"),
            "SECRET=1234\n");
  std::size_t backups = 0;
  for (const auto& e : fs::directory_iterator(home() / ".vesk/backups")) {
    EXPECT_EQ(testkit::read_file(e.path()), "old notes\n");
    ++backups;
  }
  EXPECT_EQ(backups, 1u);
  ASSERT_FALSE(saved_ids().empty()) << all();
  EXPECT_EQ(testkit::run_shell("find " + shell_quote((home() / ".vesk/checkpoints").string()) +
                               " " + shell_quote((home() / ".vesk/backups").string()) + " " +
                               shell_quote(sessions().string()) + " -perm /077"),
            "");
}

}  // namespace
}  // namespace vesk::repl::commands
