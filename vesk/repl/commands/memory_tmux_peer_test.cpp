// /memory and /distill in a line-mode session of the built program, in a private tmux server
// against a scripted model: switching memory on rewrites the user configuration and opens the
// runtime, recall merges notes, a full-text database made by Debian's sqlite3 and a command
// script, and distillation of a captured turn writes its record and note once; a store whose
// records cannot be written is left as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "vesk/repl/commands/tmux_fixture.h"

namespace vesk::repl::commands {
namespace {
using namespace tmuxtest;

class MemoryTmux : public ::testing::Test, protected TmuxDriver {
 protected:
  void SetUp() override {
    if (!testkit::TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
    if (testkit::run_shell("command -v sqlite3").empty()) GTEST_SKIP() << "no sqlite3";
    open("memory", 160, 50);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root() / "compactions", fs::perms::owner_all, fs::perm_options::add, ec);
    close();
  }
  fs::path root() const { return home() / ".vesk/memory"; }
  std::size_t entries(const char* sub) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(root() / sub, ec); it != fs::directory_iterator(); ++it)
      ++n;
    return n;
  }
  void backends() {
    const fs::path db = home() / "nodes.db";
    testkit::run_shell("sqlite3 " + shell_quote(db.string()) +
                       " \"CREATE VIRTUAL TABLE nodes_fts USING fts5(id, body); INSERT INTO "
                       "nodes_fts VALUES ('n1', 'the parser tokenizer'), ('n2', 'gamma');\"");
    testkit::write_file(root() / "backends/fts.toml",
                        "id = \"fts\"\ntype = \"fts\"\nenabled = true\n[paths]\ndb = " +
                            nlohmann::json(db.string()).dump() + "\n");
    const fs::path script = home() / "lookup.sh";
    testkit::write_file(script, "#!/bin/sh\nprintf 'script saw %s\\n' \"$1\"\n");
    ::chmod(script.c_str(), 0755);
    testkit::write_file(root() / "backends/cmd.toml",
                        "id = \"cmd\"\ntype = \"command\"\nenabled = true\ncommand = " +
                            nlohmann::json(script.string()).dump() + "\nargs = [\"{query}\"]\n");
  }
};

TEST_F(MemoryTmux, SwitchNotesRecallAndDistill) {
  start(true);
  ASSERT_TRUE(command("/memory", "runtime=off cached_notes=0")) << all();
  ASSERT_TRUE(command("/memory on", "Memory config saved to")) << all();
  const std::string saved = testkit::read_file(home() / ".vesk/config.toml");
  EXPECT_NE(saved.find("[provider]"), std::string::npos) << saved;
  EXPECT_NE(saved.find("[memory]"), std::string::npos) << saved;
  ASSERT_TRUE(command("/memory status", "runtime=up")) << all();
  EXPECT_TRUE(shows("enabled=true capture=true inject=true")) << all();

  backends();
  ASSERT_TRUE(command("/memory remember the parser lives in src/p.cpp", "Remembered note-"))
      << all();
  ASSERT_EQ(entries("notes"), 1u);
  const std::string id = fs::directory_iterator(root() / "notes")->path().stem().string();
  ASSERT_TRUE(command("/memory recall parser", "script saw parser")) << all();
  EXPECT_TRUE(shows("[110:explicit_note:" + id + "] the parser lives in src/p.cpp")) << all();
  EXPECT_TRUE(shows(":fts_hit:n1] the parser tokenizer")) << all();
  EXPECT_EQ(all().find("gamma"), std::string::npos);

  ASSERT_TRUE(command("/memory edit " + id + " the parser moved to src/q.cpp", "Edited " + id))
      << all();
  EXPECT_NE(testkit::read_file(root() / "notes" / (id + ".toml")).find("src/q.cpp"),
            std::string::npos);
  ASSERT_TRUE(command("/memory forget " + id, "Forgot " + id + " (moved to Trash).")) << all();
  EXPECT_EQ(entries("notes"), 0u);

  // One captured turn, distilled once.
  reply("In summary, it is blue.");
  ASSERT_TRUE(command("what colour is the sky?", "it is blue")) << all();
  ASSERT_TRUE(testkit::eventually([&] { return entries("turns") == 1; }, 30s));
  reply("The sky is blue.");
  ASSERT_TRUE(command("/distill", "Distilled 1 turn(s)")) << all();
  EXPECT_EQ(entries("notes"), 1u);
  EXPECT_EQ(entries("compactions"), 1u);
  const auto reqs = peer_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].body.find("what colour is the sky?"), std::string::npos);
  ASSERT_TRUE(command("/distill", "Nothing new to distill")) << all();
  EXPECT_EQ(peer_.requests().size(), 2u);

  // A second turn, whose record cannot be written.
  reply("In summary, it is green.");
  ASSERT_TRUE(command("what colour is grass?", "it is green")) << all();
  ASSERT_TRUE(testkit::eventually([&] { return entries("turns") == 2; }, 30s));
  if (::geteuid() == 0) {
    // Permission bits do not stop the superuser: a file stands where the directory was.
    fs::remove_all(root() / "compactions");
    testkit::write_file(root() / "compactions", "");
  } else {
    fs::permissions(root() / "compactions", fs::perms::owner_read | fs::perms::owner_exec);
  }
  reply("Grass is green.");
  ASSERT_TRUE(command("/distill", "Distill failed")) << all();
  EXPECT_EQ(entries("notes"), 1u);
  // Each command's output stays on the screen after the next line is submitted.
  const std::string screen = all();
  const std::vector<std::string> kept = {"Memory config saved to", "Remembered " + id + ".",
                                         "Edited " + id + ".", "Nothing new to distill"};
  for (const std::string& line : kept)
    EXPECT_NE(screen.find(line), std::string::npos) << line << "\n" << screen;
}

}  // namespace
}  // namespace vesk::repl::commands
