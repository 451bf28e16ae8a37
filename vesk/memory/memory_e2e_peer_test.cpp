// The built vesk binary with memory switched on, answering one prompt from a scripted loopback
// peer in the Messages stream shape: the request ends its system prompt with the ranked memory
// block, the finished turn is captured redacted, and the prompt log line is written.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testkit/anthropic_sse.h"
#include "testkit/scripted_peer.h"
#include "testkit/temp_home.h"
#include "vesk/util/rt/process.h"

namespace vesk::memory {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Runs the vesk executable as a child process and checks what it sends and what it leaves on disk.
// Each test puts its config.toml and notes under a temporary home, calls run(), and then looks at
// the returned system prompt and the files below .vesk. The setup has to come before run(),
// because the child has exited by the time run() returns. The variables listed here are removed
// from the child's environment, so settings of the machine running the tests cannot pick another
// provider, model or address.
const char* const kProviderVars[] = {
    "ANTHROPIC_API_KEY",  "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL",
    "ANTHROPIC_MODEL",    "OLLAMA_HOST",          "OPENAI_API_KEY",
    "OPENROUTER_API_KEY", "VESK_PROVIDER",        "VESK_DEV"};

class MemoryOneShot : public ::testing::Test {
 protected:
  fs::path home() const { return home_.path(); }
  fs::path root() const { return home() / ".vesk" / "memory"; }

  void config(const std::string& memory_section) {
    testkit::write_file(home() / ".vesk" / "config.toml", memory_section);
  }
  void note(const std::string& file, const std::string& id, const std::string& scope,
            const std::string& body) {
    // JSON quoting writes a line break as \n, which TOML basic strings read the same way, so a
    // body of two lines stays on one line of the file.
    testkit::write_file(root() / "notes" / file,
                        "id = " + json(id).dump() + "\nscope = " + json(scope).dump() +
                            "\ncreated = \"t-1\"\nbody = " + json(body).dump() + "\n");
  }

  // Runs `vesk --json --prompt <prompt>` and returns the system prompt the peer was sent.
  std::string run(const std::string& prompt) {
    // The peer lives until the end of run(), so its recorded requests can still be read after the
    // child has exited.
    testkit::ScriptedPeer peer(
        testkit::Reply::sse(testkit::anthropic_sse::text_round("In summary, the answer.")));
    rt::Command cmd;
    cmd.argv = {(fs::path(QETA_BINARY_DIR) / "vesk").string(),
                "-p",
                "anthropic",
                "-m",
                "m",
                "--json",
                "--prompt",
                prompt};
    cmd.cwd = project_.path();
    // The removals come first because the list also names ANTHROPIC_API_KEY and
    // ANTHROPIC_BASE_URL, which get their test values just below.
    for (const char* v : kProviderVars) cmd.env.emplace_back(v, std::nullopt);
    cmd.env.emplace_back("HOME", home().string());
    cmd.env.emplace_back("ANTHROPIC_API_KEY", "k");
    cmd.env.emplace_back("ANTHROPIC_BASE_URL", peer.url(""));
    cmd.timeout = std::chrono::seconds(60);
    auto r = rt::run(cmd);
    EXPECT_TRUE(r && r->status.success()) << (r ? r->err : "");
    const auto reqs = peer.requests();
    // EXPECT does not stop the function, so the empty check that follows keeps reqs[0] in range.
    EXPECT_EQ(reqs.size(), 1u);
    if (reqs.empty()) return {};
    return json::parse(reqs[0].body)["system"].get<std::string>();
  }

  testkit::TempDir home_{"vesk-home"};
  testkit::TempDir project_{"vesk-project"};
};

TEST_F(MemoryOneShot, RankedBlockCapturedTurnAndPromptLog) {
  config("[memory]\nenabled = true\ncapture = true\ninject = true\n");
  // Scores for the prompt below, with 10 points per matched word: e1 gets 100 + 10 = 110, p1 80 +
  // 10 = 90 and x1, whose scope has no weight of its own, 40 + 10 = 50. g1 and r1 contain none of
  // the words and drop out, although r1's weight of 90 is above p1's.
  note("a.toml", "p1", "project", "alpha project fact");
  note("b.toml", "e1", "explicit_note", "alpha preference\nkept as is");
  note("c.toml", "g1", "global", "beta only");
  note("d.toml", "x1", "misc", "ALPHA misc");
  note("e.toml", "r1", "manifest_route", "routes");
  fs::create_directories(home() / ".vesk" / "logs");
  // A path below the home directory shows the difference between the captured turn, which has
  // "~/file.txt", and the log line, which keeps the full path.
  const std::string prompt = "alpha check " + home().string() + "/file.txt";
  const std::string system = run(prompt);
  const std::string block =
      "\n\n<memory>\n- [explicit_note:e1] alpha preference\nkept as is\n"
      "- [project:p1] alpha project fact\n- [misc:x1] ALPHA misc\n</memory>\n";
  ASSERT_GE(system.size(), block.size());
  EXPECT_EQ(system.substr(system.size() - block.size()), block);
  // The first "<memory>" found is the one in the closing block, so there is no earlier one; the 2
  // skips the block's two leading line ends.
  EXPECT_EQ(system.find("<memory>\n"), system.size() - block.size() + 2);

  std::vector<fs::path> turns;
  for (const auto& e : fs::directory_iterator(root() / "turns")) turns.push_back(e.path());
  ASSERT_EQ(turns.size(), 1u);
  const std::string name = turns[0].filename().string();
  ASSERT_TRUE(name.starts_with("s-") && name.ends_with("-0.toml")) << name;
  // "-0.toml" has 7 characters, so "s-123-0.toml" gives the session id "s-123".
  const std::string id = name.substr(0, name.size() - 7);
  // The search starts at 2, behind "s-"; the rest must be digits.
  ASSERT_EQ(id.find_first_not_of("0123456789", 2), std::string::npos) << name;
  EXPECT_EQ(testkit::read_file(turns[0]),
            "session = \"" + id +
                "\"\nn = 0\nbody = \"\"\"\nUser: alpha check "
                "~/file.txt\nAssistant: In summary, the answer.\n\"\"\"\n");
  // 43 bytes is the default manifest: lines of 13, 15 and 15 bytes for id, type and enabled.
  EXPECT_EQ(testkit::read_file(root() / "backends" / "local.toml").size(), 43u);

  const std::string log = testkit::read_file(home() / ".vesk" / "logs" / (id + ".jsonl"));
  bool found = false;
  for (std::size_t pos = 0; pos < log.size();) {
    const std::size_t end = log.find('\n', pos);
    const std::string line = log.substr(pos, end - pos);
    // Only the start of the line is compared, because the value after "ts" changes from run to
    // run.
    if (line.rfind("{\"kind\":\"user\",\"seq\":0,\"text\":" + json(prompt).dump() + ",\"ts\":",
                   0) == 0) {
      found = true;
    }
    // A last line without a line end gives npos; substr has then already taken the rest, and the
    // loop must stop here.
    pos = end == std::string::npos ? log.size() : end + 1;
  }
  EXPECT_TRUE(found) << log;
}

TEST_F(MemoryOneShot, NoBlockWithoutAMatchOrWithInjectOffOrLimitZero) {
  // One case for each way to lose the block: no note matches, injection is off, or the limit cuts
  // the list to nothing.
  struct Case {
    std::string section;
    std::string prompt;
  } cases[] = {
      {"[memory]\nenabled = true\ninject = true\n", "zzz nothing here"},
      {"[memory]\nenabled = true\ninject = false\n", "alpha"},
      {"[memory]\nenabled = true\ninject = true\ninject_limit = 0\n", "alpha"},
  };
  note("a.toml", "p1", "project", "alpha project fact");
  for (const auto& c : cases) {
    config(c.section);
    EXPECT_EQ(run(c.prompt).find("<memory>\n"), std::string::npos) << c.section;
  }
  // Capture is off in all of these.
  EXPECT_TRUE(fs::is_empty(root() / "turns"));
}

// No config.toml is written, so this also shows that memory is off by default.
TEST_F(MemoryOneShot, MemoryOffLeavesNoMemoryDirectory) {
  run("alpha");
  EXPECT_FALSE(fs::exists(root()));
}

}  // namespace
}  // namespace vesk::memory
