// The built vesk binary running scripted `bash` calls in one-shot JSON turns: time-outs leave
// no process behind, endless output is capped without filling memory, the child has no input
// and no terminal, keys from vesk.env stay out of its environment, and an interrupted vesk
// takes its children with it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "testkit/anthropic_sse.h"
#include "testkit/scripted_peer.h"
#include "testkit/temp_home.h"
#include "vesk/permissions/session_rules.h"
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
  std::vector<json> results;
};

bool survivors(const std::string& pattern) {
  rt::Command c;
  c.argv = {"pgrep", "-f", pattern};
  auto r = rt::run(c);
  return r && r->status.success();
}

class OneShotBash : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<testkit::TempDir>("oneshot-bash-home");
    project_ = std::make_unique<testkit::TempDir>("oneshot-bash-proj");
  }
  fs::path home() const { return home_->path(); }
  fs::path project() const { return project_->path(); }

  rt::Command command(std::vector<std::string> args) const {
    rt::Command cmd;
    cmd.argv = {(fs::path(QETA_BINARY_DIR) / "vesk").string(), "-p", "anthropic", "-m", "m"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.cwd = project();
    for (const char* v :
         {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_MODEL", "ANTHROPIC_SMALL_FAST_MODEL", "OLLAMA_HOST",
          "OPENAI_API_KEY", "VESK_PROVIDER", "VESK_DEV", "VESK_BASH_MAX_BYTES"})
      cmd.env.emplace_back(v, std::nullopt);
    cmd.env.emplace_back("HOME", home().string());
    cmd.env.emplace_back("ANTHROPIC_API_KEY", "k");
    cmd.env.emplace_back("ANTHROPIC_BASE_URL", peer_.url(""));
    cmd.timeout = std::chrono::seconds(60);
    return cmd;
  }

  static Outcome parse(const rt::Output& o) {
    Outcome r{o.status.code.value_or(-1), o.out, o.err, {}};
    for (std::size_t pos = 0; pos < r.out.size();) {
      const std::size_t nl = r.out.find('\n', pos);
      json line = json::parse(r.out.substr(pos, nl - pos), nullptr, false);
      if (line.is_object() && line["type"] == "tool_result") r.results.push_back(line);
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    return r;
  }

  // A turn that runs each input as a `bash` call, in order.
  Outcome turn(const std::vector<json>& calls, std::vector<std::string> extra = {}) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      peer_.push_reply(tool_round("t" + std::to_string(i), "bash", calls[i]));
    }
    peer_.push_reply(text_round("In summary, done."));
    std::vector<std::string> args = {"--pm", "bypass", "--json", "--prompt", "run them"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = rt::run(command(args));
    EXPECT_TRUE(r.has_value());
    return r ? parse(*r) : Outcome{};
  }

  std::unique_ptr<testkit::TempDir> home_, project_;
  testkit::ScriptedPeer peer_;
};

TEST_F(OneShotBash, TimeOutInputTerminalAndExitNotes) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  const Outcome r = turn({{{"command", "sleep 100.25"}, {"timeout_secs", 1}},
                          {{"command", "cat"}},
                          {{"command", "tty"}},
                          {{"command", "grep zz-nothing /dev/null"}},
                          {{"command", "exit 4"}},
                          {{"command", "kill -INT $$"}}});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.results.size(), 6u) << r.out << r.err;
  // One second for the time-out; the rest returns at once (start-up of a sanitized build
  // included).
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(6));
  EXPECT_FALSE(survivors("sleep 100.25"));
  const std::vector<std::pair<std::string, bool>> want = {
      {"timed out after 1s", true},       {"", false},
      {"exit code 1\nnot a tty\n", true}, {"[no matches found] ", false},
      {"exit code 4\n(no output)", true}, {"exit code 130\n(no output)", true}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(r.results[i]["tool_output"], want[i].first) << i;
    EXPECT_EQ(r.results[i]["is_error"], want[i].second) << i;
  }
}

TEST_F(OneShotBash, EndlessOutputIsCappedWithoutFillingMemory) {
  if (!fs::exists("/usr/bin/time")) GTEST_SKIP() << "no /usr/bin/time to measure peak memory";
  auto peak_kb = [&](const std::string& shell_command) -> long {
    peer_.push_reply(tool_round("t", "bash", {{"command", shell_command}, {"timeout_secs", 60}}));
    peer_.push_reply(text_round("In summary, done."));
    rt::Command cmd = command({"--pm", "bypass", "--json", "--prompt", "run it"});
    cmd.argv.insert(cmd.argv.begin(), {"/usr/bin/time", "-f", "PEAK_KB=%M"});
    auto o = rt::run(cmd);
    EXPECT_TRUE(o && o->status.success()) << (o ? o->err : "");
    if (!o) return -1;
    const Outcome r = parse(*o);
    EXPECT_EQ(r.results.size(), 1u);
    if (shell_command != "true" && !r.results.empty()) {
      // The tool's text is the cap (100000 bytes) and its truncation line; the engine's own
      // limit on what one result may put into the conversation then shortens it and names
      // that length.
      const std::string text = r.results[0]["tool_output"];
      EXPECT_TRUE(text.starts_with("y\ny\ny\n")) << text.substr(0, 40);
      EXPECT_TRUE(text.ends_with("\n[truncated — 100023 bytes total]")) << text.substr(8150);
    }
    const auto at = o->err.rfind("PEAK_KB=");
    return at == std::string::npos ? -1 : std::stol(o->err.substr(at + 8));
  };
  const long idle = peak_kb("true");
  // 200 MB through the pipe.
  const long busy = peak_kb("yes | head -c 200000000");
  ASSERT_GT(idle, 0);
  // What is kept is bounded by the cap: a few MB above an idle turn, not the 200 MB written.
  EXPECT_LT(busy - idle, 16 * 1024) << "idle " << idle << " kB, busy " << busy << " kB";
  RecordProperty("peak_kb_idle", std::to_string(idle));
  RecordProperty("peak_kb_200mb_output", std::to_string(busy));
}

TEST_F(OneShotBash, KeysFromTheEnvFileStayOutOfTheShell) {
  testkit::write_file(home() / ".vesk" / "vesk.env",
                      "QETA_E2E_FILE_KEY=from-file\nQETA_E2E_BOTH=from-file\n");
  peer_.push_reply(tool_round("t0", "bash", {{"command", "printenv QETA_E2E_FILE_KEY"}}));
  peer_.push_reply(tool_round("t1", "bash", {{"command", "printenv QETA_E2E_BOTH"}}));
  peer_.push_reply(tool_round("t2", "bash", {{"command", "printenv QETA_E2E_USER"}}));
  peer_.push_reply(text_round("In summary, done."));
  rt::Command cmd = command({"--pm", "bypass", "--json", "--prompt", "env"});
  cmd.env.emplace_back("QETA_E2E_USER", "exported");
  cmd.env.emplace_back("QETA_E2E_BOTH", "exported-too");
  auto o = rt::run(cmd);
  ASSERT_TRUE(o);
  const Outcome r = parse(*o);
  ASSERT_EQ(r.results.size(), 3u) << r.out << r.err;
  EXPECT_EQ(r.results[0]["tool_output"], "exit code 1\n(no output)");
  EXPECT_EQ(r.results[1]["tool_output"], "exported-too\n");
  EXPECT_EQ(r.results[2]["tool_output"], "exported\n");
}

TEST_F(OneShotBash, SigintToVeskLeavesNoProcess) {
  peer_.push_reply(tool_round("t0", "bash", {{"command", "sleep 99.75 | sleep 99.5"}}));
  peer_.push_reply(text_round("In summary, done."));
  rt::Command cmd = command({"--pm", "bypass", "--json", "--prompt", "sleep"});
  cmd.out = rt::Stdio::Null;
  cmd.err = rt::Stdio::Null;
  auto child = rt::Child::spawn(cmd);
  ASSERT_TRUE(child);
  bool started = false;
  for (int i = 0; i < 300 && !started; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    started = survivors("sleep 99.75") && survivors("sleep 99.5");
  }
  ASSERT_TRUE(started);
  ASSERT_EQ(::kill(child->pid(), SIGINT), 0);
  auto st = child->wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->signal, SIGINT);
  bool gone = false;
  for (int i = 0; i < 40 && !gone; ++i) {
    gone = !survivors("sleep 99.75") && !survivors("sleep 99.5");
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
}

// A background run belongs to the vesk that started it: it answers at once and ends with it.
TEST_F(OneShotBash, BackgroundRunsEndWithVesk) {
  const Outcome r = turn({{{"command", "sleep 98.75"}, {"background", true}}});
  ASSERT_EQ(r.results.size(), 1u) << r.out << r.err;
  EXPECT_THAT(r.results[0]["tool_output"].get<std::string>(),
              ::testing::StartsWith("monitor started id=1 — output injected when it finishes"));
  EXPECT_FALSE(r.results[0]["is_error"].get<bool>());
  bool gone = false;
  for (int i = 0; i < 40 && !gone; ++i) {
    gone = !survivors("sleep 98.75");
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
}

// A cloned project's own rules file cannot grant itself a looser mode or allow rules: until the
// user trusts it, the run goes as without it, with one warning naming it.
TEST_F(OneShotBash, AnUntrustedProjectFileChangesNothingButTheWarning) {
  const fs::path local = project() / ".vesk" / "permissions.toml";
  const std::string text = "mode = \"bypass\"\nallow = [\"*\"]\n";
  testkit::write_file(local, text);
  // The user's own choice: shell commands ask.
  testkit::write_file(home() / ".vesk" / "permissions.toml", "mode = \"accept-edits\"\n");
  auto once = [&] {
    peer_.push_reply(tool_round("t0", "bash", {{"command", "echo ran"}}));
    peer_.push_reply(text_round("In summary, done."));
    auto o = rt::run(command({"--json", "--prompt", "run it"}));
    EXPECT_TRUE(o);
    return o ? parse(*o) : Outcome{};
  };
  Outcome r = once();
  ASSERT_EQ(r.results.size(), 1u) << r.out << r.err;
  EXPECT_THAT(r.results[0]["tool_output"].get<std::string>(),
              HasSubstr("tool 'bash' needs permission, but nobody can be asked"));
  EXPECT_THAT(r.err, HasSubstr("warning: the allow rules and the mode of " + local.string()));
  EXPECT_EQ(testkit::read_file(local), text);

  // Trusted (as an interactive session's "y" records it), the file is in effect.
  ASSERT_TRUE(permissions::record_trust(home() / ".vesk" / "trusted_permissions.toml", project(),
                                        text, true));
  r = once();
  ASSERT_EQ(r.results.size(), 1u) << r.out << r.err;
  EXPECT_EQ(r.results[0]["tool_output"], "ran\n");
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("warning:")));
}

// A rules file that exists but cannot be read asks for everything, whatever the configuration
// says, and says so once.
TEST_F(OneShotBash, AnUnreadableRulesFileAsks) {
  const fs::path global = home() / ".vesk" / "permissions.toml";
  testkit::write_file(global, "mode = \"bypass\"\nallow = [\n");
  testkit::write_file(home() / ".vesk" / "config.toml",
                      "[security]\npermission_mode = \"bypass\"\n");
  peer_.push_reply(tool_round("t0", "bash", {{"command", "echo ran"}}));
  peer_.push_reply(text_round("In summary, done."));
  auto o = rt::run(command({"--json", "--prompt", "run it"}));
  ASSERT_TRUE(o);
  const Outcome r = parse(*o);
  ASSERT_EQ(r.results.size(), 1u) << r.out << r.err;
  EXPECT_THAT(r.results[0]["tool_output"].get<std::string>(), HasSubstr("needs permission"));
  EXPECT_THAT(r.err, HasSubstr("warning: cannot read permission rules " + global.string()));
}

}  // namespace
}  // namespace vesk::app
