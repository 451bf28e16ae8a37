// One JSON-mode turn over the real Messages API client, scripted by a loopback peer, in the
// engine and in the built program: the model reads a file, edits it and reads it again through
// the real file tools. The file changes on disk, a backup lands in ~/.vesk/backups, and GNU
// patch applies the reported diff to that backup to give the new file.
#include <gtest/gtest.h>

#include "testkit/anthropic_sse.h"
#include "testkit/scripted_peer.h"
#include "testkit/temp_home.h"
#include "vesk/engine/engine.h"
#include "vesk/provider/anthropic.h"
#include "vesk/tool/files/e2e/json_turn_test_util.h"
#include "vesk/tool/files/files.h"
#include "vesk/util/rt/process.h"

namespace vesk::tool::files {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testkit::anthropic_sse::text_round;
using testkit::anthropic_sse::tool_round;

// Runs the engine inside the test process. The peer's replies are fixed in advance, so what is
// checked is the work of the tools and the form of their reports, not any choice of a model.
TEST(EngineTurn, ReadEditReadChangesTheFileWithAPatchableDiff) {
  testkit::TempHome home;
  testkit::TempDir work;
  // Resolves symbolic links in the temporary path, so the working directory is given in its real
  // form.
  fs::path cwd = fs::canonical(work.path());
  const std::string before = "int main() {\n  return 1;\n}\n";
  testkit::write_file(cwd / "main.c", before);

  testkit::ScriptedPeer peer;
  // One reply is queued for each request the turn should make: three tool calls and a closing
  // text. The order matters, as the second read has to see the edited file.
  peer.push_reply(testkit::Reply::sse(tool_round("t1", "read", {{"path", "main.c"}})));
  peer.push_reply(testkit::Reply::sse(tool_round(
      "t2", "edit", {{"path", "main.c"}, {"old_str", "return 1;"}, {"new_str", "return 0;"}})));
  peer.push_reply(testkit::Reply::sse(tool_round("t3", "read", {{"path", "main.c"}})));
  peer.push_reply(testkit::Reply::sse(text_round("In summary, main now returns 0.")));

  auto client = provider::AnthropicProvider::create("test-key", "claude-test", peer.url(""));
  ASSERT_TRUE(client) << client.error().display();
  std::vector<std::unique_ptr<Tool>> tools;
  // Only the two tools that the script calls are registered.
  tools.push_back(read_factory());
  tools.push_back(edit_factory());
  engine::Engine engine(std::move(*client), Registry(std::move(tools)),
                        permissions::PermissionRules{}, cwd, config::IdentityConfig{});
  // Replaces the wait between retries by one that returns at once, so a failing request cannot
  // slow the test down.
  engine.set_retry_sleep([](std::chrono::milliseconds, std::stop_token) { return true; });
  session::Session s("s-files", cwd);
  s.push_user("make main return 0");
  ::testing::internal::CaptureStdout();
  Result<void> r = engine.run_turn_json(s);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().display() << "\n" << out;
  // One request for each queued reply; a retry or an extra round would change the number.
  EXPECT_EQ(peer.requests().size(), 4u);

  std::vector<json> results;
  // Reads the captured output as one JSON object per line and keeps the tool results in order. If
  // the last line has no line feed, the length passed to substr is merely too large and is cut to
  // the rest.
  for (std::size_t pos = 0; pos < out.size();) {
    std::size_t nl = out.find('\n', pos);
    json line = json::parse(out.substr(pos, nl - pos));
    if (line["type"] == "tool_result") results.push_back(line);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  // Has to stop the test on failure, because the checks below index up to results[2].
  ASSERT_EQ(results.size(), 3u) << out;
  for (const auto& res : results) EXPECT_FALSE(res["is_error"].get<bool>()) << res;
  // The second read shows the edited line in the numbered form: six columns, a tab, then the text.
  // The file's final line feed adds no fourth line.
  EXPECT_EQ(results[2]["tool_output"], "     1\tint main() {\n     2\t  return 0;\n     3\t}");

  const std::string after = testkit::read_file(cwd / "main.c");
  EXPECT_EQ(after, "int main() {\n  return 0;\n}\n");

  // The edit's report has a first line that ends in " (backup: PATH)", followed by the diff. Both
  // parts are cut out of this one text.
  const std::string report = results[1]["tool_output"];
  const std::string marker = " (backup: ";
  auto at = report.find(marker);
  ASSERT_NE(at, std::string::npos) << report;
  // The path ends at the first ")" that is directly followed by a line feed, so a parenthesis
  // elsewhere in the path does no harm.
  fs::path backup = report.substr(at + marker.size(), report.find(")\n") - at - marker.size());
  EXPECT_EQ(backup.parent_path(), home.path() / ".vesk/backups");
  // The backup must hold the content from before the edit, as it is the base for the patch below.
  EXPECT_EQ(testkit::read_file(backup), before);

  // Drops the first line of the report; what remains must be a diff that `patch` accepts as it
  // stands.
  const std::string diff = report.substr(report.find('\n') + 1);
  testkit::write_file(cwd / "change.diff", diff);
  fs::path patched = cwd / "patched.c";
  rt::Command patch;
  // The input file and the output file are both named, so the paths in the diff's headers do not
  // choose the target, and main.c is left alone for the comparison.
  patch.argv = {
      "patch", "-s", "-o", patched.string(), backup.string(), (cwd / "change.diff").string()};
  auto ran = rt::run(patch);
  ASSERT_TRUE(ran && ran->status.success()) << (ran ? ran->out + ran->err : "no patch");
  EXPECT_EQ(testkit::read_file(patched), after);
}

// The same turn through the built program: `vesk --json` with the Messages API endpoint pointed
// at the scripted peer.
TEST(VeskJsonTurn, ReadEditReadThroughTheProgram) {
  fs::path program = fs::path(QETA_BINARY_DIR) / "vesk";
  // The program is a separate build target, so its absence skips the test instead of failing it.
  if (!fs::exists(program)) GTEST_SKIP() << "the vesk program is not built";
  // Passed on as HOME of the child process by json_turn_command, so the program's backups land
  // here.
  testkit::TempDir home("vesk-home");
  testkit::TempDir work("vesk-project");
  fs::path cwd = fs::canonical(work.path());
  const std::string before = "int main() {\n  return 1;\n}\n";
  testkit::write_file(cwd / "main.c", before);

  testkit::ScriptedPeer peer;
  peer.push_reply(testkit::Reply::sse(tool_round("t1", "read", {{"path", "main.c"}})));
  peer.push_reply(testkit::Reply::sse(tool_round(
      "t2", "edit", {{"path", "main.c"}, {"old_str", "return 1;"}, {"new_str", "return 0;"}})));
  peer.push_reply(testkit::Reply::sse(tool_round("t3", "read", {{"path", "main.c"}})));
  peer.push_reply(testkit::Reply::sse(text_round("In summary, main now returns 0.")));

  auto ran = rt::run(json_turn_command("make main return 0", cwd, home.path(), peer.url("")));
  ASSERT_TRUE(ran);
  // Stops here with both output streams shown if the program failed, since its results would be of
  // no use.
  ASSERT_EQ(ran->status.code, 0) << ran->out << ran->err;
  // Unlike the loop in the test above, tool_results passes over lines that are not JSON objects
  // instead of throwing.
  const std::vector<json> results = tool_results(ran->out);
  ASSERT_EQ(results.size(), 3u) << ran->out << ran->err;
  for (const auto& res : results) EXPECT_FALSE(res["is_error"].get<bool>()) << res;
  const std::string after = testkit::read_file(cwd / "main.c");
  EXPECT_EQ(after, "int main() {\n  return 0;\n}\n");
  EXPECT_EQ(results[2]["tool_output"], "     1\tint main() {\n     2\t  return 0;\n     3\t}");

  const std::string report = results[1]["tool_output"];
  const std::string marker = " (backup: ";
  auto at = report.find(marker);
  ASSERT_NE(at, std::string::npos) << report;
  fs::path backup = report.substr(at + marker.size(), report.find(")\n") - at - marker.size());
  // Shows that the program took its home from the environment it was given.
  EXPECT_EQ(backup.parent_path(), home.path() / ".vesk/backups");
  EXPECT_EQ(testkit::read_file(backup), before);
  // As above, the diff starts after the report's first line.
  testkit::write_file(cwd / "change.diff", report.substr(report.find('\n') + 1));
  rt::Command patch;
  patch.argv = {"patch",
                "-s",
                "-o",
                (cwd / "patched.c").string(),
                backup.string(),
                (cwd / "change.diff").string()};
  auto patched = rt::run(patch);
  ASSERT_TRUE(patched && patched->status.success());
  // Old content plus reported diff must equal the file on disk, which ties the report to the
  // change really made.
  EXPECT_EQ(testkit::read_file(cwd / "patched.c"), after);
}

}  // namespace
}  // namespace vesk::tool::files
