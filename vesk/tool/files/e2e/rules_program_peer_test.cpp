// The path rules in the built program, over the real Messages API client scripted by a loopback
// peer: under a rules file that denies changes and reads of `.env*`, a one-shot JSON run refuses
// every tool that would change `.env` (a patch of two files touches neither), its search finds
// nothing of `.env` and says so, and an edit through a link changes the link's target.
#include <gtest/gtest.h>

#include "testkit/anthropic_sse.h"
#include "testkit/scripted_peer.h"
#include "testkit/temp_home.h"
#include "vesk/tool/files/e2e/json_turn_test_util.h"

namespace vesk::tool::files {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testkit::anthropic_sse::text_round;
using testkit::anthropic_sse::tool_round;

TEST(VeskPathRules, EveryFileToolMeetsTheRulesInAOneShotRun) {
  if (!fs::exists(fs::path(QETA_BINARY_DIR) / "vesk")) GTEST_SKIP() << "vesk is not built";
  testkit::TempDir home("vesk-home");
  testkit::TempDir work("vesk-project");
  const fs::path cwd = fs::canonical(work.path());
  testkit::write_file(home.path() / ".vesk/permissions.toml",
                      "mode = \"bypass\"\ndeny = [\"Write(.env*)\", \"Read(.env*)\"]\n");
  testkit::write_file(cwd / ".env", "SECRET=1\n");
  testkit::write_file(cwd / "a.txt", "a\n");
  testkit::write_file(cwd / "notes.txt", "no SECRET here\n");
  testkit::write_file(cwd / "target.txt", "old\n");
  fs::create_symlink("target.txt", cwd / "ln.txt");

  const std::string two_files =
      "--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-a\n+A\n"
      "--- a/sub/../.env\n+++ b/sub/../.env\n@@ -1 +1 @@\n-SECRET=1\n+SECRET=2\n";
  testkit::ScriptedPeer peer;
  peer.push_reply(testkit::Reply::sse(
      tool_round("t1", "multi_edit",
                 {{"path", (cwd / ".env").string()},
                  {"edits", {{{"old_str", "SECRET=1"}, {"new_str", "SECRET=2"}}}}})));
  peer.push_reply(testkit::Reply::sse(tool_round("t2", "grep", {{"pattern", "SECRET"}})));
  peer.push_reply(testkit::Reply::sse(tool_round("t3", "apply_patch", {{"patch", two_files}})));
  peer.push_reply(testkit::Reply::sse(
      tool_round("t4", "edit", {{"path", "ln.txt"}, {"old_str", "old"}, {"new_str", "new"}})));
  peer.push_reply(testkit::Reply::sse(tool_round(
      "t5", "apply_patch", {{"patch", "--- /dev/null\n+++ b/.env.local\n@@ -0,0 +1 @@\n+X=1\n"}})));
  peer.push_reply(testkit::Reply::sse(text_round("In summary, the rules kept .env as it was.")));

  auto ran = rt::run(json_turn_command("change the secret", cwd, home.path(), peer.url("")));
  ASSERT_TRUE(ran);
  ASSERT_EQ(ran->status.code, 0) << ran->out << ran->err;
  const std::vector<json> results = tool_results(ran->out);  // one per round, in call order
  ASSERT_EQ(results.size(), 5u) << ran->out << ran->err;
  for (const std::size_t refused : {0, 2, 4}) {
    EXPECT_TRUE(results[refused]["is_error"].get<bool>()) << results[refused];
    EXPECT_NE(results[refused]["tool_output"].get<std::string>().find("blocked by deny rule"),
              std::string::npos)
        << results[refused];
  }
  EXPECT_EQ(results[1]["tool_output"], (cwd / "notes.txt").string() +
                                           ":>1: no SECRET here\n"
                                           "[left out: a deny rule forbids reading .env]");
  EXPECT_FALSE(results[3]["is_error"].get<bool>()) << results[3];

  EXPECT_EQ(testkit::read_file(cwd / ".env"), "SECRET=1\n");
  EXPECT_EQ(testkit::read_file(cwd / "a.txt"), "a\n");
  EXPECT_FALSE(fs::exists(cwd / ".env.local"));
  EXPECT_EQ(fs::read_symlink(cwd / "ln.txt"), "target.txt");
  EXPECT_EQ(testkit::read_file(cwd / "target.txt"), "new\n");
}

}  // namespace
}  // namespace vesk::tool::files
