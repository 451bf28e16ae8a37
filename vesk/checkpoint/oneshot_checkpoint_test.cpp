// The built vesk binary with checkpoints on, driven by a scripted model in one-shot turns: what
// the shadow repository records before mutating calls, and that a project repository in the
// working directory never notices it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testkit/anthropic_sse.h"
#include "testkit/scripted_peer.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/util/rt/process.h"

namespace vesk::checkpoint {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testkit::shell_quote;

// Runs the built binary in a temporary project with a temporary home, while a scripted peer plays
// the model, and then inspects the shadow repository with git. Each test writes its files first,
// passes the tool rounds to turn(), and reads back the log, the files and the error output.
// Replies are queued before the process starts and a closing text round is added, so a script has
// to match the requests the run will make. The home, project and peer live as long as the fixture,
// which lets results be checked after the process ends.
class OneShotCheckpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::write_file(home_.path() / ".vesk/config.toml", "[checkpoint]\nenabled = true\n");
    testkit::write_file(home_.path() / ".gitconfig", "");
  }

  rt::Output turn(const std::vector<std::string>& rounds) {
    // Replies are queued in the order given. Four tool rounds need five replies, because each tool
    // result leads to another request and the last answer must be plain text to end the turn.
    for (const auto& r : rounds) peer_.push_reply(testkit::Reply::sse(r));
    peer_.push_reply(
        testkit::Reply::sse(testkit::anthropic_sse::text_round("In summary, done.", "m")));
    rt::Command cmd;
    cmd.argv = {(fs::path(QETA_BINARY_DIR) / "vesk").string(),
                "-p",
                "anthropic",
                "-m",
                "m",
                "--pm",
                "bypass",
                "--json",
                "--prompt",
                "go"};
    cmd.cwd = project_.path();
    for (const char* v : {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_MODEL", "ANTHROPIC_SMALL_FAST_MODEL",
                          "OLLAMA_HOST", "OPENAI_API_KEY", "VESK_PROVIDER", "VESK_DEV"})
      cmd.env.emplace_back(v, std::nullopt);
    // The entries above carry no value, so settings from the developer's shell do not steer the
    // run; the ones from here on point it at the temporary home and the scripted peer.
    cmd.env.emplace_back("HOME", home_.path().string());
    // HOME alone would not do: a GIT_CONFIG_GLOBAL inherited from the shell takes precedence over
    // the file in the home folder.
    cmd.env.emplace_back("GIT_CONFIG_GLOBAL", (home_.path() / ".gitconfig").string());
    cmd.env.emplace_back("ANTHROPIC_API_KEY", "k");
    cmd.env.emplace_back("ANTHROPIC_BASE_URL", peer_.url(""));
    cmd.timeout = std::chrono::seconds(120);
    auto r = rt::run(cmd);
    EXPECT_TRUE(r);
    if (r && r->status.code != 0) {
      // A failed run is hard to explain from its exit code, so each request the peer received is
      // reported, cut to 300 characters.
      for (const auto& q : peer_.requests())
        ADD_FAILURE() << q.path << " " << q.body.substr(0, 300);
    }
    return r ? *r : rt::Output{};
  }
  static std::string tool(const std::string& id, const std::string& name, const json& input) {
    return testkit::anthropic_sse::tool_round(id, name, input, "m");
  }
  // The one shadow repository the runs made, as `git log` shows its subjects.
  std::string shadow_log() {
    const fs::path dir = home_.path() / ".vesk/checkpoints";
    std::string all;
    // Logs are joined over all entries, oldest commit first, so a second repository with commits
    // would add lines and break the exact comparisons in the tests.
    for (const auto& e : fs::directory_iterator(dir)) {
      all += testkit::run_shell("git --git-dir " + shell_quote(e.path().string()) +
                                " log --reverse --format=%s");
    }
    return all;
  }

  testkit::TempHome home_;
  testkit::TempDir project_{"oneshot-checkpoint"};
  testkit::ScriptedPeer peer_;
};

TEST_F(OneShotCheckpoint, MutatingCallsSnapInADirectoryThatIsNoRepository) {
  testkit::write_file(project_.path() / "a.txt", "one\n");
  // Of the four calls, the read is expected to leave no snapshot.
  const auto out =
      turn({tool("r", "read", {{"path", "a.txt"}}),
            tool("e", "edit", {{"path", "a.txt"}, {"old_str", "one"}, {"new_str", "uno"}}),
            tool("b1", "bash", {{"command", "true"}}), tool("b2", "bash", {{"command", "true"}})});
  EXPECT_EQ(out.status.code, 0) << out.err;
  EXPECT_THAT(out.err, ::testing::Not(::testing::HasSubstr("checkpoint")));
  EXPECT_EQ(testkit::read_file(project_.path() / "a.txt"), "uno\n");
  // The edit's snapshot holds the file before it; the first bash call's holds the edit; the
  // second bash call found nothing new.
  EXPECT_EQ(shadow_log(), "checkpoint-1: t0: edit\ncheckpoint-2: t0: bash\n");
  EXPECT_FALSE(fs::exists(project_.path() / ".git"));
}

TEST_F(OneShotCheckpoint, ConcurrentRunTakesOneBatchSnapshotAndLeavesTheProjectRepository) {
  // With only "glob" listed, the bash call takes no snapshot. The first one comes with the glob
  // round, after bash has already written made.txt.
  testkit::write_file(home_.path() / ".vesk/checkpoint-tools.toml", "tools = [\"glob\"]\n");
  const std::string q = shell_quote(project_.path().string());
  // The project gets one commit plus the untracked loose.txt, so the checks cover a repository
  // that is not clean to begin with.
  testkit::run_shell("cd " + q +
                     " && git init -q -b main && echo base > base.txt && git add . && "
                     "git -c user.name=t -c user.email=t@e commit -qm base && echo x > loose.txt");
  const std::string status = testkit::run_shell("cd " + q + " && git status --porcelain");
  // The names of the object files serve as a fingerprint: a snapshot stored in the project's own
  // repository would add to the list.
  const std::string objects =
      testkit::run_shell("cd " + q + " && find .git/objects -type f | sort");

  namespace sse = testkit::anthropic_sse;
  // Both calls sit in one assistant message, as blocks 0 and 1, unlike tool(), which makes a round
  // with a single call.
  const std::string two_globs =
      sse::message_start(5, "m") + sse::tool_block(0, "g1", "glob", {{"pattern", "*.txt"}}) +
      sse::tool_block(1, "g2", "glob", {{"pattern", "*.md"}}) + sse::message_end("tool_use");
  const auto out = turn({tool("b", "bash", {{"command", "echo new > made.txt"}}), two_globs});
  EXPECT_EQ(out.status.code, 0) << out.err;
  // Two calls give one commit, labelled "batch" instead of a tool name.
  EXPECT_EQ(shadow_log(), "checkpoint-1: t0: batch\n");
  const std::string shadow =
      (*fs::directory_iterator(home_.path() / ".vesk/checkpoints")).path().string();
  // loose.txt is listed although the project never tracked it, and made.txt shows that the
  // snapshot came after the bash call.
  EXPECT_EQ(
      testkit::run_shell("git --git-dir " + shell_quote(shadow) + " ls-tree -r --name-only HEAD"),
      "base.txt\nloose.txt\nmade.txt\n");
  // git lists untracked files by path, and "made.txt" sorts after "loose.txt", so the new line can
  // simply be appended to the old status.
  EXPECT_EQ(testkit::run_shell("cd " + q + " && git status --porcelain"), status + "?? made.txt\n");
  EXPECT_EQ(testkit::run_shell("cd " + q + " && find .git/objects -type f | sort"), objects);
}

TEST_F(OneShotCheckpoint, UnreadableSettingsWarnAndTheRunGoesOn) {
  // The array is never closed, so the TOML parser rejects the file and the settings loader returns
  // an error.
  testkit::write_file(home_.path() / ".vesk/checkpoint-tools.toml", "tools = [\n");
  const auto out = turn({tool("b", "bash", {{"command", "echo 1 > f.txt"}})});
  EXPECT_EQ(out.status.code, 0) << out.err;
  // Only the start of the message is compared, since the rest is the parser's own wording;
  // \x1b[33m switches the terminal to yellow.
  EXPECT_THAT(out.err,
              ::testing::HasSubstr(
                  "\x1b[33mcheckpoint init failed: failed to parse checkpoint-tools.toml: "));
  // The tool call still ran, so the failed setup costs the snapshots and not the work.
  EXPECT_EQ(testkit::read_file(project_.path() / "f.txt"), "1\n");
}

}  // namespace
}  // namespace vesk::checkpoint
