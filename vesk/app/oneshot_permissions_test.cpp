// The built vesk binary with tool rounds scripted by a loopback peer: the user's permission rules
// file applies and survives the run, an "always" answer at a console adds one rule to it, and
// a write that climbs out of the working tree is asked about.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "testkit/anthropic_sse.h"
#include "testkit/scripted_peer.h"
#include "testkit/temp_home.h"
#include "vesk/util/rt/process.h"

namespace vesk::app {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// The program runs with "-m m", so the scripted messages name that model.
testkit::Reply tool_round(const std::string& id, const std::string& name, const json& input) {
  return testkit::Reply::sse(testkit::anthropic_sse::tool_round(id, name, input, "m"));
}
testkit::Reply text_round(const std::string& text) {
  return testkit::Reply::sse(testkit::anthropic_sse::text_round(text, "m"));
}
using ::testing::HasSubstr;

struct Outcome {
  int status = -1;
  std::string out, err;
  std::vector<json> results;  // the "tool_result" lines of a --json run
};

class OneShotRules : public ::testing::Test {
 protected:
  void SetUp() override {
    // Outside the system's temporary directory, whose paths never count as outside the tree.
    std::string tmpl =
        (testkit::outside_temp_root(QETA_BINARY_DIR) / "oneshot-rules-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = fs::canonical(tmpl);
    fs::create_directories(project());
    fs::create_directories(home());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  fs::path home() const { return base_ / "home"; }
  fs::path project() const { return base_ / "a" / "proj"; }
  fs::path rules_file() const { return home() / ".vesk" / "permissions.toml"; }

  rt::Command command(std::vector<std::string> args) const {
    rt::Command cmd;
    cmd.argv = {(fs::path(QETA_BINARY_DIR) / "vesk").string(), "-p", "anthropic", "-m", "m"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.cwd = project();
    for (const char* v : {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_MODEL", "ANTHROPIC_SMALL_FAST_MODEL",
                          "OLLAMA_HOST", "OPENAI_API_KEY", "VESK_PROVIDER", "VESK_DEV"})
      cmd.env.emplace_back(v, std::nullopt);
    cmd.env.emplace_back("HOME", home().string());
    cmd.env.emplace_back("ANTHROPIC_API_KEY", "k");
    cmd.env.emplace_back("ANTHROPIC_BASE_URL", peer_.url(""));
    cmd.timeout = std::chrono::seconds(60);
    return cmd;
  }

  Outcome run(rt::Command cmd) const {
    auto r = rt::run(cmd);
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    Outcome o{r->status.code.value_or(-1), r->out, r->err, {}};
    for (std::size_t pos = 0; pos < o.out.size();) {
      const std::size_t nl = o.out.find('\n', pos);
      json line = json::parse(o.out.substr(pos, nl - pos), nullptr, false);
      if (line.is_object() && line["type"] == "tool_result") o.results.push_back(line);
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    return o;
  }

  fs::path base_;
  testkit::ScriptedPeer peer_;
};

TEST_F(OneShotRules, TheUsersDenyRuleRefusesTheWriteAndTheFileStaysAsItWas) {
  const std::string mine =
      "# my rules: never let it write\nmode = \"ask\"\ndeny = [\"Write(*)\"]  # none at all\n"
      "\n[later]\nplans = \"more rules\"\n";
  testkit::write_file(rules_file(), mine);
  // Not even the command line's bypass lifts a deny rule.
  for (const char* pm : {"ask", "bypass"}) {
    peer_.push_reply(tool_round("t1", "write", {{"path", "out.txt"}, {"content", "x"}}));
    peer_.push_reply(text_round("In summary, I could not write it."));
    const Outcome r = run(command({"--pm", pm, "--json", "--prompt", "write out.txt"}));
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.results.size(), 1u) << r.out << r.err;
    EXPECT_EQ(r.results[0]["tool_output"], "tool 'write' blocked by deny rule") << pm;
    EXPECT_TRUE(r.results[0]["is_error"].get<bool>());
    EXPECT_FALSE(fs::exists(project() / "out.txt"));
    EXPECT_EQ(testkit::read_file(rules_file()), mine) << pm;
  }
}

TEST_F(OneShotRules, AutoAsksForAPathThatClimbsOutAsForItsAbsoluteForm) {
  const fs::path outside = base_ / "x";
  peer_.push_reply(tool_round("t1", "write", {{"path", "../../x"}, {"content", "1"}}));
  peer_.push_reply(tool_round("t2", "write", {{"path", outside.string()}, {"content", "2"}}));
  peer_.push_reply(tool_round("t3", "write", {{"file_path", "../../x"}, {"content", "3"}}));
  peer_.push_reply(tool_round("t4", "write", {{"path", "sub/../y"}, {"content", "4"}}));
  peer_.push_reply(text_round("In summary, y is written."));
  const Outcome r = run(command({"--pm", "auto", "--json", "--prompt", "write them"}));
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.results.size(), 4u) << r.out << r.err;
  // Nobody can answer in this run, so an asked call is refused with the way to allow it.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(r.results[i]["is_error"].get<bool>()) << i;
    EXPECT_THAT(r.results[i]["tool_output"].get<std::string>(),
                HasSubstr("tool 'write' needs permission, but nobody can be asked"))
        << i;
  }
  EXPECT_EQ(r.results[0]["tool_output"], r.results[1]["tool_output"]);
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(r.results[3]["is_error"].get<bool>()) << r.results[3];
  EXPECT_EQ(testkit::read_file(project() / "y"), "4");
  EXPECT_FALSE(fs::exists(rules_file()));
}

TEST_F(OneShotRules, AlwaysAtTheConsoleAddsExactlyOneRuleAndKeepsTheRest) {
  if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "no script(1) to give the run a console";
  const std::string mine =
      "# my rules\nmode = \"ask\"   # ask me\nallow = [\n    \"Read(*)\",  # reading is fine\n]\n"
      "deny = [\"Bash(rm *\"]\nowner = \"me\"\n";
  testkit::write_file(rules_file(), mine);
  peer_.push_reply(tool_round("t1", "write", {{"path", "a.txt"}, {"content", "A"}}));
  peer_.push_reply(tool_round("t2", "write", {{"path", "b.txt"}, {"content", "B"}}));
  peer_.push_reply(text_round("In summary, both are written."));

  // script(1) runs the one-shot on a pseudo-terminal and types the answer into it.
  rt::Command inner = command({"--prompt", "write two files"});
  std::string line;
  for (const auto& a : inner.argv) line += "'" + a + "' ";
  rt::Command cmd = inner;
  cmd.argv = {"/usr/bin/script", "-qec", line, "/dev/null"};
  cmd.in = rt::Stdio::Pipe;
  cmd.input = "a\n";
  const Outcome r = run(cmd);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Allow write(a.txt)? [y/n/a(lways)]"));
  // The second write is covered by the new rule: asked once only.
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Allow write(b.txt)")));
  EXPECT_EQ(testkit::read_file(project() / "a.txt"), "A");
  EXPECT_EQ(testkit::read_file(project() / "b.txt"), "B");
  EXPECT_EQ(
      testkit::read_file(rules_file()),
      "# my rules\nmode = \"ask\"   # ask me\nallow = [\n    \"Read(*)\",  # reading is fine\n"
      "    \"Write(*)\",\n]\ndeny = [\"Bash(rm *\"]\nowner = \"me\"\n");
}

}  // namespace
}  // namespace vesk::app
