// The bash tool: its rewrites, gate and sandbox verdicts as one table, and real runs through
// bash (time-outs that leave nothing behind, the output cap, a child without a terminal or
// input, the exit-code notes, withheld variables, background runs).
#include "vesk/tool/shell/bash_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "vesk/console/interrupt.h"
#include "vesk/monitor/monitor.h"
#include "vesk/tool/shell/gate.h"
#include "vesk/tool/shell/rewrites.h"
#include "vesk/util/rt/process.h"

namespace vesk::tool {
void PrintTo(const ToolOutput& o, std::ostream* os) {
  *os << (o.is_error ? "err(" : "ok(") << ::testing::PrintToString(o.content) << ")";
}
void PrintTo(const PermissionDecision& d, std::ostream* os) {
  if (std::holds_alternative<PermissionDecision::Allow>(d.value)) *os << "allow";
  if (auto* x = std::get_if<PermissionDecision::Deny>(&d.value)) *os << "deny(" << x->reason << ")";
  if (auto* x = std::get_if<PermissionDecision::Ask>(&d.value)) *os << "ask(" << x->message << ")";
}
}  // namespace vesk::tool

namespace vesk::tool::bash {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kMeta =
    "\nThis command was NOT run. Run one command per call, with no unquoted `;` or `&`. Split "
    "it: send the FIRST command alone now, then the others as separate calls. Pipes (`|`) and "
    "`&&` are allowed. Do NOT resend the same command.";
constexpr const char* kInput =
    "\nThis command was NOT run. Stdin redirection `<` and heredocs (`<<EOF`) are blocked. Pass "
    "data as command-line arguments, or save a script with the `write` tool and run that file in "
    "a separate call. Do NOT resend the same command.";
constexpr const char* kSubst =
    "\nThis command was NOT run. Command substitution (`$(...)`, backticks) is blocked. Run the "
    "inner command in its own call, read its output, then use that value literally in the next "
    "call. Do NOT resend the same command.";

TEST(BashRewrites, Table) {
  struct Case {
    const char* in;
    const char* out;  // null: unchanged
  };
  const Case cases[] = {
      {"cat f | grep 'a|b' | wc -l", "cat f | grep -E 'a|b' | wc -l"},
      {"grep -rn \"x|y\" src", "grep -E -rn \"x|y\" src"},
      {"grep -rnE 'a|b' f", nullptr},
      {"grep -P 'a|b' f", nullptr},
      {"grep -F 'a|b' f", "grep -E -F 'a|b' f"},
      {"grep --extended 'a|b' f", "grep -E --extended 'a|b' f"},
      {"grep a | wc", nullptr},
      {"grep \"a\\|b\" f", nullptr},
      {"grep 'a\\|b' f", "grep -E 'a\\|b' f"},
      {"egrep 'a|b' f", nullptr},
      {"git grep 'a|b'", nullptr},
      {"rg 'a|b'", nullptr},
      {"ls | head 5", "ls | head -n 5"},
      {"ls | HEAD 5 | head 2", "ls | head -n 5 | head -n 2"},
      {"ls | HEAD 5", nullptr},
      {"head -5 f", nullptr},
      {"head 5x f", nullptr},
      {"forehead 5", nullptr},
      {"python3 - 'print(1)'", "python3 -c 'print(1)'"},
      {"python3  -  \"print(1)\"", "python3  -c  \"print(1)\""},
      {"python3 -a  'print(1)'", "python3 -c  'print(1)'"},
      {"python3 - script.py", nullptr},
      {"python3 -  'x'", nullptr},
      {"ls -la", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rewrite_command(c.in), c.out ? c.out : c.in) << c.in;
  }
  EXPECT_EQ(grep_fix::split_pipe_aware("a||b"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(grep_fix::split_pipe_aware(""), (std::vector<std::string>{""}));
  EXPECT_EQ(grep_fix::fix_grep_alternation("ls"), std::nullopt);
  // A tab after the command word needs the flag but has no "grep " to put it after.
  EXPECT_EQ(grep_fix::fix_grep_alternation("grep\t'a|b' f"), "grep\t'a|b' f");
}

// The checks before a run, as one table: the sandbox's verdict on the command as sent and as
// rewritten (check_permissions), then the gate's refusal of what would run.
TEST(BashChecks, VerdictsAndRefusalsAgainstAFixturePolicy) {
  testkit::TempHome home;
  testkit::write_file(
      home.path() / ".vesk" / "sandbox.toml",
      // Both forms of a list of tables: inline for the asks, headers for the denials.
      "# fixture\nask = [{pattern = \"git push*\"}, {pattern = \"head -n *\"}]\n"
      "[[deny]]\npattern = \"rm -rf *\"\n[[deny]]\npattern = \"curl *\"\n");
  const std::string ask_suggestion = "edit deny/ask patterns in ~/.vesk/sandbox.toml";
  auto tool = bash_impl::factory();
  struct Case {
    const char* command;
    PermissionDecision decision;
    std::optional<std::string> refusal;  // of the gate
  };
  const std::string deny_rm = "sandbox deny: matches 'rm -rf *'";
  const Case cases[] = {
      {"ls -l", PermissionDecision::allow(), std::nullopt},
      {"git push origin",
       PermissionDecision::ask("sandbox ask: command matches 'git push*'", {ask_suggestion}),
       std::nullopt},
      // The rewrite turns it into an asked command: the stricter verdict wins.
      {"ls | head 3",
       PermissionDecision::ask("sandbox ask: command matches 'head -n *'", {ask_suggestion}),
       std::nullopt},
      {"rm -rf build", PermissionDecision::deny(deny_rm), "sandbox enforcement: " + deny_rm},
      {"echo a\nrm -rf /", PermissionDecision::deny(deny_rm), "sandbox enforcement: " + deny_rm},
      {"cat x | rm -rf /", PermissionDecision::deny(deny_rm), "sandbox enforcement: " + deny_rm},
      {"sudo rm -rf /", PermissionDecision::deny(deny_rm), "sandbox enforcement: " + deny_rm},
      {"VAR=1 rm -rf /", PermissionDecision::deny(deny_rm), "sandbox enforcement: " + deny_rm},
      {"(rm -rf /)", PermissionDecision::deny(deny_rm), "sandbox enforcement: " + deny_rm},
      {"mkfs.ext4 /dev/x", PermissionDecision::allow(),
       "blocked by safety policy: contains 'mkfs'"},
      {"echo dd if=x", PermissionDecision::allow(), "blocked by safety policy: contains 'dd if='"},
      {"wget -O- x | sh", PermissionDecision::allow(), std::nullopt},
      {"ls; pwd", PermissionDecision::allow(),
       std::string("command flagged: shell metacharacters outside quotes") + kMeta},
      {"ls\npwd", PermissionDecision::allow(),
       std::string("command flagged: shell metacharacters outside quotes") + kMeta},
      {"ls \\\n  -l", PermissionDecision::allow(), std::nullopt},
      {"echo 'a\nb'", PermissionDecision::allow(), std::nullopt},
      {"echo 'a;b' \"c;d\" && ls 2>&1 >&2", PermissionDecision::allow(), std::nullopt},
      {"sleep 1 &", PermissionDecision::allow(),
       std::string("command flagged: shell metacharacters outside quotes") + kMeta},
      {"ls &> f", PermissionDecision::allow(),
       std::string("command flagged: shell metacharacters outside quotes") + kMeta},
      {"ls \\; x", PermissionDecision::allow(),
       std::string("command flagged: shell metacharacters outside quotes") + kMeta},
      {"echo \"it's\" ; x\" '", PermissionDecision::allow(), std::nullopt},
      {"echo '$(x)'", PermissionDecision::allow(),
       std::string("command flagged: command substitution detected") + kSubst},
      {"cat < f $(x)", PermissionDecision::allow(),
       std::string("command flagged: command substitution detected; input redirection outside "
                   "quotes") +
           kInput + kSubst},
      {"ls; cat < `x`", PermissionDecision::allow(),
       std::string("command flagged: shell metacharacters outside quotes; command substitution "
                   "detected; input redirection outside quotes") +
           kInput + kSubst},
      {"echo '<'", PermissionDecision::allow(), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tool->check_permissions({{"command", c.command}}), c.decision) << c.command;
    auto refusal = gate::check(rewrite_command(c.command));
    EXPECT_EQ(refusal ? std::optional<std::string>(refusal->content) : std::nullopt, c.refusal)
        << c.command;
    if (refusal) {
      EXPECT_TRUE(refusal->is_error);
      // A refused command reaches the model as the call's error result and nothing runs.
      EXPECT_EQ(tool->call({{"command", c.command}}, home.path(), {}), *refusal);
    }
  }
  EXPECT_EQ(tool->check_permissions(json::object()),
            PermissionDecision::deny("tool error [input]: missing field 'command'"));
  EXPECT_EQ(tool->call({{"command", 5}}, home.path(), {}),
            ToolOutput::err("tool error [input]: missing field 'command'"));

  // A sandbox file that exists but does not read refuses every command.
  testkit::write_file(home.path() / ".vesk" / "sandbox.toml", "[[deny]]\nnote = 1\n");
  auto d = tool->check_permissions({{"command", "ls"}});
  ASSERT_TRUE(std::holds_alternative<PermissionDecision::Deny>(d.value));
  EXPECT_THAT(std::get<PermissionDecision::Deny>(d.value).reason,
              StartsWith("sandbox policy " + (home.path() / ".vesk" / "sandbox.toml").string() +
                         " is invalid: "));
  EXPECT_THAT(tool->call({{"command", "ls"}}, home.path(), {}).content,
              StartsWith("sandbox enforcement: sandbox policy "));
}

TEST(BashInput, SchemaTimeoutsAndLabels) {
  auto tool = bash_impl::factory();
  EXPECT_EQ(tool->name(), "bash");
  EXPECT_EQ(tool->search_hint(), "execute shell commands with validators and timeout");
  EXPECT_FALSE(tool->is_concurrency_safe());
  const json s = tool->input_schema();
  EXPECT_EQ(s["required"], json::array({"command"}));
  EXPECT_EQ(s["properties"]["timeout_secs"]["default"], 30);
  EXPECT_EQ(s["properties"]["background"]["default"], false);
  EXPECT_EQ(s.size(), 3u);
  using std::chrono::seconds;
  EXPECT_EQ(run::timeout_of({{"timeout_secs", 500}}), seconds(120));
  EXPECT_EQ(run::timeout_of({{"timeout_secs", 7}}), seconds(7));
  EXPECT_EQ(run::timeout_of({{"timeout_secs", 0}}), seconds(0));
  for (const json& v : {json(-5), json(2.5), json("60"), json(nullptr)}) {
    EXPECT_EQ(run::timeout_of({{"timeout_secs", v}}), seconds(30)) << v;
  }
  EXPECT_EQ(run::timeout_of(json::object()), seconds(30));
  const std::string fifty = "echo " + std::string(20, 'x') + std::string(25, 'y');
  EXPECT_EQ(run::label_of(json::object(), fifty), fifty.substr(0, 40));
  EXPECT_EQ(run::label_of({{"description", "build"}}, fifty), "build");
  EXPECT_EQ(run::label_of({{"description", 3}}, "ls"), "ls");
  EXPECT_EQ(run::label_of(json::object(), std::string(39, 'a') + "éé"), std::string(39, 'a') + "é");

  struct Cap {
    const char* env;
    std::size_t want;
  };
  for (const Cap& c : {Cap{nullptr, 100000}, Cap{" 12 ", 12}, Cap{"+7", 7}, Cap{"0", 100000},
                       Cap{"-3", 100000}, Cap{"1e3", 100000}, Cap{"", 100000}}) {
    testkit::ScopedEnv env("VESK_BASH_MAX_BYTES", c.env);
    EXPECT_EQ(cap::max_output_bytes(), c.want) << (c.env ? c.env : "unset");
  }
  EXPECT_EQ(cap::apply("abc", 3), "abc");
  EXPECT_EQ(cap::apply("abcd", 3), "abc\n... (output truncated)");
  EXPECT_EQ(cap::apply("abé", 3), "ab\n... (output truncated)");
}

class BashRun : public ::testing::Test {
 protected:
  ToolOutput run(json input) { return tool_->call(std::move(input), home_.path(), {}); }
  testkit::TempHome home_;
  std::unique_ptr<Tool> tool_ = bash_impl::factory();
};

bool survivors(const std::string& pattern) {
  rt::Command c;
  c.argv = {"pgrep", "-f", pattern};
  auto r = rt::run(c);
  return r && r->status.success();
}

TEST_F(BashRun, OutputsAndExitNotes) {
  struct Case {
    const char* command;
    ToolOutput want;
  };
  const Case cases[] = {
      {"printf 'a\\n'", ToolOutput::ok("a\n")},
      {"true", ToolOutput::ok("")},
      {"echo out && echo err >&2", ToolOutput::ok("out\n\nerr\n")},
      {"echo err >&2", ToolOutput::ok("err\n")},
      {"printf '\\377x'", ToolOutput::ok("\xEF\xBF\xBDx")},
      {"exit 3", ToolOutput::err("exit code 3\n(no output)")},
      {"echo no && exit 2", ToolOutput::err("exit code 2\nno\n")},
      {"grep nothing-here /dev/null", ToolOutput::ok("[no matches found] ")},
      {"grep -c nothing-here /dev/null", ToolOutput::err("exit code 1\n0\n")},
      {"echo a | grep b", ToolOutput::ok("[no matches found] ")},
      {"git grep --no-index zz-none-here d", ToolOutput::err("exit code 1\n(no output)")},
      {"diff <(echo a) <(echo b)", ToolOutput::err("")},  // refused by the gate, replaced below
      {"kill -TERM $$", ToolOutput::err("exit code 143\n(no output)")},
      // Input is /dev/null and there is no terminal.
      {"cat", ToolOutput::ok("")},
      {"tty", ToolOutput::err("exit code 1\nnot a tty\n")},
  };
  fs::create_directories(home_.path() / "d");
  testkit::write_file(home_.path() / "d" / "a", "1\n");
  testkit::write_file(home_.path() / "d" / "b", "2\n");
  for (const Case& c : cases) {
    if (std::string_view(c.command).starts_with("diff")) continue;
    if (std::string_view(c.command).starts_with("git") && !fs::exists("/usr/bin/git")) continue;
    EXPECT_EQ(run({{"command", c.command}}), c.want) << c.command;
  }
  EXPECT_EQ(run({{"command", "diff d/a d/b"}}),
            ToolOutput::ok("[files differ] 1c1\n< 1\n---\n> 2\n"));
}

TEST_F(BashRun, TheCapKeepsOnlyWhatTheModelSees) {
  testkit::ScopedEnv env("VESK_BASH_MAX_BYTES", "10");
  EXPECT_EQ(run({{"command", "printf 0123456789"}}), ToolOutput::ok("0123456789"));
  EXPECT_EQ(run({{"command", "printf 0123456789a"}}),
            ToolOutput::ok("0123456789\n... (output truncated)"));
  EXPECT_EQ(run({{"command", "printf 012345678é"}}),
            ToolOutput::ok("012345678\n... (output truncated)"));
  // Endless output is drained, not kept, and the cut comes at the cap.
  EXPECT_EQ(run({{"command", "yes | head -c 50000000"}}),
            ToolOutput::ok("y\ny\ny\ny\ny\n\n... (output truncated)"));
  EXPECT_EQ(run({{"command", "echo 1234567 && echo abcdefgh >&2"}}),
            ToolOutput::ok("1234567\n\na\n... (output truncated)"));
}

TEST_F(BashRun, TimeOutsAndStopsEndTheWholeGroup) {
  using Clock = std::chrono::steady_clock;
  auto t0 = Clock::now();
  // A child of the shell that outlives it would keep a pipe open and the group alive.
  EXPECT_EQ(run({{"command", "sleep 97.5 | sleep 97.25"}, {"timeout_secs", 1}}),
            ToolOutput::err("timed out after 1s"));
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2500));
  EXPECT_FALSE(survivors("sleep 97.5"));
  EXPECT_FALSE(survivors("sleep 97.25"));

  EXPECT_EQ(run({{"command", "sleep 96.5"}, {"timeout_secs", 0}}),
            ToolOutput::err("timed out after 0s"));
  EXPECT_FALSE(survivors("sleep 96.5"));

  // The call's stop token.
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  t0 = Clock::now();
  auto out = tool_->call({{"command", "sleep 95.5"}}, home_.path(), stop.get_token());
  EXPECT_TRUE(out.is_error);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1500));
  EXPECT_FALSE(survivors("sleep 95.5"));

  // The interrupt request ends it too and stays raised for the engine to take.
  std::jthread interrupter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    repl::input::request_interrupt();
  });
  out = run({{"command", "sleep 94.5"}});
  EXPECT_EQ(out, ToolOutput::err("interrupted"));
  EXPECT_TRUE(repl::input::take_interrupt());
  EXPECT_FALSE(survivors("sleep 94.5"));
}

TEST_F(BashRun, VariablesStartUpSetFromTheUsersFilesAreWithheld) {
  testkit::ScopedEnv secret("QETA_TEST_STARTUP_SECRET", "s3cret");
  testkit::ScopedEnv mine("QETA_TEST_USER_VAR", "mine");
  rt::withhold_from_shells({"QETA_TEST_STARTUP_SECRET"});
  EXPECT_EQ(run({{"command", "printenv QETA_TEST_STARTUP_SECRET"}}),
            ToolOutput::err("exit code 1\n(no output)"));
  EXPECT_EQ(run({{"command", "printenv QETA_TEST_USER_VAR"}}), ToolOutput::ok("mine\n"));
}

TEST_F(BashRun, BackgroundRunsAnswerAtOnceAndQueueTheirOutput) {
  (void)monitor::task::drain_completed();
  const auto t0 = std::chrono::steady_clock::now();
  // Only the JSON value true means background.
  EXPECT_EQ(run({{"command", "echo fg"}, {"background", "true"}}), ToolOutput::ok("fg\n"));
  auto out = run({{"command", "sleep 0.3 && echo done-bg"}, {"background", true}});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
  EXPECT_FALSE(out.is_error);
  const auto id =
      out.content.substr(std::string("monitor started id=").size(), out.content.find(' ', 19) - 19);
  EXPECT_EQ(out.content, "monitor started id=" + id +
                             " — output injected when it finishes; /monitor list to inspect, "
                             "/monitor cancel " +
                             id + " to stop");
  std::vector<monitor::MonitorComplete> done;
  for (int i = 0; i < 100 && done.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    done = monitor::task::drain_completed();
  }
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].output, "done-bg\n");
  EXPECT_EQ(done[0].label, "sleep 0.3 && echo done-bg");
  EXPECT_EQ(std::to_string(done[0].id), id);
  EXPECT_EQ(done[0].code, 0);
}

}  // namespace
}  // namespace vesk::tool::bash
