// Tool rounds through the engine: concurrent runs of safe calls, result order, the permission
// gate with its questions, aliases, checkpoints, the call pipeline's refusals and the hooks.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "vesk/console/interrupt.h"
#include "vesk/engine/engine.h"
#include "vesk/engine/guards.h"
#include "vesk/engine/image_subagent.h"
#include "vesk/engine/scripted_provider.h"
#include "vesk/model_catalog/catalog.h"
#include "vesk/permissions/session_rules.h"
#include "vesk/provider/sampling.h"
#include "vesk/tool/builder.h"

namespace vesk::engine {
namespace {

using nlohmann::json;
using provider::Event;
using testing::ScriptedProvider;
using testing::ScriptedRound;
using testing::Step;

// Two parties meet here; each reports whether the other arrived while it waited.
struct Meeting {
  std::mutex m;
  std::condition_variable cv;
  // Not reset, so a meeting serves one gathering; a later caller finds the count already reached
  // and passes at once.
  int arrived = 0;
  bool arrive_and_wait(int parties) {
    std::unique_lock lock(m);
    ++arrived;
    cv.notify_all();
    // The wait is bounded so that calls run one after the other fail the test instead of hanging
    // it: the first gives up after 5 seconds and its result ends in " alone".
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived >= parties; });
  }
};

// A tool whose calls may run together; each call waits at the meeting when one is given.
class PeekTool : public tool::Tool {
 public:
  // Without a meeting a call returns at once. The meeting is borrowed and must outlive the
  // engine's calls.
  PeekTool(std::string name, Meeting* meeting = nullptr, int parties = 2)
      : name_(std::move(name)), meeting_(meeting), parties_(parties) {}
  std::string_view name() const override { return name_; }
  std::string_view description() const override { return "Look at something."; }
  json input_schema() const override { return {{"type", "object"}}; }
  // This is what sends the calls through execute_batch, where neighbours that are also safe share
  // one run.
  bool is_concurrency_safe() const override { return true; }
  tool::ToolOutput call(json input, const std::filesystem::path&, std::stop_token) const override {
    const bool met = !meeting_ || meeting_->arrive_and_wait(parties_);
    return tool::ToolOutput::ok(
        fmt::format("{} {}{}", name_, input.value("n", std::string()), met ? "" : " alone"));
  }

 private:
  std::string name_;
  Meeting* meeting_;
  int parties_;
};

// A tool that runs alone; echoes its input.
class WriteTool : public tool::Tool {
 public:
  std::string_view name() const override { return "write"; }
  std::string_view description() const override { return "Write a file."; }
  json input_schema() const override { return {{"type", "object"}}; }
  tool::ToolOutput call(json input, const std::filesystem::path&, std::stop_token) const override {
    // The dump shows the exact input that reached the tool, so tests can see what a hook put in
    // place of the model's input.
    return tool::ToolOutput::ok("wrote " + input.dump());
  }
};

// Each kind of input stops at a different check of run_pipeline: "bad" at validation, "secret" at
// the tool's own permission check.
class PickyTool : public tool::Tool {
 public:
  std::string_view name() const override { return "picky"; }
  std::string_view description() const override { return "Refuses what it dislikes."; }
  json input_schema() const override { return {{"type", "object"}}; }
  tool::ValidationResult validate_input(const json& input) const override {
    // Fails without a message, so the pipeline has to supply its own text, "input validation
    // failed".
    if (input.contains("bad")) return {true, std::nullopt, std::nullopt};
    return tool::ValidationResult::valid();
  }
  tool::PermissionDecision check_permissions(const json& input) const override {
    // At this point of the pipeline an "ask" is not put to the user; whatever is not an allow
    // becomes an error result.
    if (input.contains("secret")) return tool::PermissionDecision::ask("reads a secret");
    return tool::PermissionDecision::allow();
  }
  tool::ToolOutput call(json, const std::filesystem::path&, std::stop_token) const override {
    return tool::ToolOutput::ok("picked");
  }
};

// Stands in for the checkpoint store and keeps one "label@turn" entry for each snap, so tests can
// check how many were taken, under which name and at which turn.
class RecordingCheckpoint : public checkpoint::ShadowCheckpoint {
 public:
  bool is_mutating(std::string_view name) const override { return name == "write"; }
  Result<void> snap(std::string_view label, std::uint64_t turn) override {
    // Recorded before the failure is returned, so a snap that fails still counts as attempted.
    snaps.push_back(fmt::format("{}@{}", label, turn));
    if (fail) return vesk::fail(Error::io_message("disk full"));
    return {};
  }
  std::vector<std::string> snaps;
  bool fail = false;
};

// Scripts one tool call of the model; without an input the tool receives an empty object.
Step call(std::string id, std::string name, json input = json::object()) {
  return Event{Event::ToolCall{std::move(id), std::move(name), std::move(input)}};
}
Step done(std::string reason = "end_turn") { return Event{Event::Done{std::move(reason)}}; }

class ToolRoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lets the tests collect route log lines with drain(). The drain that follows discards what
    // earlier tests left, so a later one shows this test's lines alone.
    provider::route_log::set_tui_active(true);
    (void)provider::route_log::drain();
    // The interrupt flag belongs to the process. Left raised by an earlier test, it would make
    // wait_reply answer a question with Deny.
    repl::input::clear_interrupt();
    session_.push_user("look around");
  }
  void TearDown() override {
    engine_.reset();
    provider::route_log::set_tui_active(false);
  }

  // Replaces the engine, so probes, hooks, checkpoints and senders must be set after this call.
  // The script is shared between the engines of one test, and so are the requests it has seen.
  void make_engine(std::vector<std::unique_ptr<tool::Tool>> tools,
                   permissions::PermissionRules rules = {}) {
    engine_ = std::make_unique<Engine>(std::make_unique<ScriptedProvider>(script_),
                                       tool::Registry(std::move(tools)), std::move(rules),
                                       std::filesystem::path("/"), config::IdentityConfig{});
    // By default nobody sits at a console, so a question is refused instead of reading the
    // standard input of the test run.
    engine_->set_console_probe([] { return false; });
    engine_->set_hooks({});
  }
  // One round of calls, then a closing answer.
  void run_calls(std::vector<Step> calls) {
    // Queues two rounds. If a declined call ends the turn after the first, the closing answer
    // stays in the script and serves the next turn.
    calls.push_back(done("tool_use"));
    {
      // The lock ends with this block, before the turn starts and the provider works through the
      // script.
      std::lock_guard lock(script_->mutex);
      script_->rounds.push_back({std::nullopt, std::move(calls)});
      script_->rounds.push_back(
          {std::nullopt, {Event{Event::TextDelta{"In summary, done."}}, done()}});
    }
    ::testing::internal::CaptureStdout();
    auto r = engine_->run_turn_json(session_);
    (void)::testing::internal::GetCapturedStdout();
    // A fatal assertion leaves this helper only; the test goes on with whatever results the
    // session holds.
    ASSERT_TRUE(r) << r.error().display();
  }
  // The tool results the session holds, in order.
  std::vector<session::ToolResultRecord> results() const {
    // Gathers from the whole session, so a test with several runs either starts a new session or
    // looks at the last entry. A missing error flag counts as success.
    std::vector<session::ToolResultRecord> out;
    for (const auto& m : session_.messages()) {
      for (const auto& b : m.content) {
        if (const auto* r = b.get_if<provider::ContentBlock::ToolResult>()) {
          out.push_back({r->tool_use_id, r->content, r->is_error.value_or(false)});
        }
      }
    }
    return out;
  }

  std::shared_ptr<ScriptedProvider::Shared> script_ = std::make_shared<ScriptedProvider::Shared>();
  std::unique_ptr<Engine> engine_;
  session::Session session_{"s-1", "/"};
};

using R = session::ToolResultRecord;

// The unknown name ends the run of safe calls, because execute_batch stops at a name the registry
// does not know. It is then answered by itself before the write starts.
TEST_F(ToolRoundTest, SafeCallsRunTogetherThenOthersAloneInCallOrder) {
  Meeting meeting;
  std::vector<std::unique_ptr<tool::Tool>> tools;
  // Both calls wait at one meeting; run one by one, the first would come back as "peek 1 alone".
  tools.push_back(std::make_unique<PeekTool>("peek", &meeting));
  tools.push_back(std::make_unique<WriteTool>());
  make_engine(std::move(tools));
  run_calls({call("a", "peek", {{"n", "1"}}), call("b", "peek", {{"n", "2"}}), call("c", "nosuch"),
             call("d", "write", {{"x", 1}})});
  // Both peeks met at the barrier: they ran at the same time.
  EXPECT_EQ(results(), (std::vector<R>{{"a", "peek 1", false},
                                       {"b", "peek 2", false},
                                       {"c", "unknown tool 'nosuch'", true},
                                       {"d", "wrote {\"x\":1}", false}}));
  std::lock_guard lock(script_->mutex);
  // The first request brought the calls and the second carried their results back to the model.
  ASSERT_EQ(script_->seen.size(), 2u);
  std::size_t carried = 0;
  for (const auto& m : script_->seen[1].messages) {
    for (const auto& b : m.content) carried += b.is<provider::ContentBlock::ToolResult>();
  }
  // Four calls and four results: the unknown tool is answered as well.
  EXPECT_EQ(carried, 4u);
}

// Being per thread, it reads 0 on a pool thread unless the runner sets it there. It plays the part
// of the per-thread state that execute_batch has to carry along.
thread_local int t_scope = 0;

TEST_F(ToolRoundTest, ConcurrentCallsRunInTheCallersContext) {
  // Records the per-thread scope its call ran under.
  class ScopeTool : public PeekTool {
   public:
    using PeekTool::PeekTool;
    tool::ToolOutput call(json in, const std::filesystem::path& cwd,
                          std::stop_token stop) const override {
      // The base call waits at the meeting first, so the scope is read while both calls are in
      // progress on their own threads.
      auto out = PeekTool::call(std::move(in), cwd, std::move(stop));
      out.content += fmt::format(" @{}", t_scope);
      return out;
    }
  };
  Meeting meeting;
  std::vector<std::unique_ptr<tool::Tool>> tools;
  tools.push_back(std::make_unique<ScopeTool>("peek", &meeting));
  make_engine(std::move(tools));
  engine_->set_call_context([]() -> CallContext::Runner {
    // The factory runs on the turn's thread before any task is spawned, so it captures 7 there.
    // The runner it returns executes on the pool threads.
    const int scope = t_scope;
    return [scope](const std::function<void()>& body) {
      t_scope = scope;
      body();
      // A pool thread may serve other calls later, so the scope must not stay behind on it.
      t_scope = 0;
    };
  });
  t_scope = 7;
  run_calls({call("a", "peek", {{"n", "1"}}), call("b", "peek", {{"n", "2"}})});
  t_scope = 0;
  EXPECT_EQ(results(), (std::vector<R>{{"a", "peek 1 @7", false}, {"b", "peek 2 @7", false}}));
}

// The refused call sits between two approved ones without splitting the run: both peeks still
// meet. Its result comes first because execute_batch adds the refusals before the finished calls.
TEST_F(ToolRoundTest, RefusedCallsOfARunComeFirst) {
  Meeting meeting;
  std::vector<std::unique_ptr<tool::Tool>> tools;
  tools.push_back(std::make_unique<PeekTool>("peek", &meeting));
  // Given no meeting, since the deny rule stops this call before it could arrive.
  tools.push_back(std::make_unique<PeekTool>("look"));
  permissions::PermissionRules rules;
  rules.deny.push_back("look");
  make_engine(std::move(tools), rules);
  run_calls({call("a", "peek", {{"n", "1"}}), call("b", "look"), call("c", "peek", {{"n", "3"}})});
  EXPECT_EQ(results(), (std::vector<R>{{"b", "tool 'look' blocked by deny rule", true},
                                       {"a", "peek 1", false},
                                       {"c", "peek 3", false}}));
}

// The gate judges the name the tool gives itself, not the one the model used. A call to "create"
// therefore falls under the rule for Write, and the refusal names 'write'.
TEST_F(ToolRoundTest, AnAliasMeetsTheRulesAndCheckpointOfItsTool) {
  std::vector<std::unique_ptr<tool::Tool>> tools;
  auto aliased = std::make_unique<tool::ToolBuilder>(std::make_unique<WriteTool>());
  aliased->with_aliases({"create"});
  tools.push_back(std::move(aliased));
  permissions::PermissionRules rules;
  rules.deny.push_back("Write(*)");
  make_engine(std::move(tools), rules);
  run_calls({call("a", "create", {{"path", "x"}}), call("b", "write")});
  EXPECT_EQ(results(), (std::vector<R>{{"a", "tool 'write' blocked by deny rule", true},
                                       {"b", "tool 'write' blocked by deny rule", true}}));

  // Allowed, the alias still takes the checkpoint of the mutating tool.
  session_ = session::Session("s-2", "/");
  session_.push_user("again");
  std::vector<std::unique_ptr<tool::Tool>> tools2;
  auto aliased2 = std::make_unique<tool::ToolBuilder>(std::make_unique<WriteTool>());
  aliased2->with_aliases({"create"});
  tools2.push_back(std::move(aliased2));
  // A second engine without the deny rule, as rules are handed over at construction.
  make_engine(std::move(tools2));
  auto store = std::make_shared<RecordingCheckpoint>();
  engine_->set_checkpoint(store);
  run_calls({call("a", "create")});
  // The label is the tool's own name, not "create". RecordingCheckpoint treats only "write" as
  // mutating, so judging the alias would have taken no snap. The turn is 0 because this engine has
  // completed none.
  EXPECT_EQ(store->snaps, std::vector<std::string>{"write@0"});
}

TEST_F(ToolRoundTest, OneBatchCheckpointBeforeARunAndOnePerLoneMutatingCall) {
  // A mutating tool that may run with others.
  class SafeWrite : public WriteTool {
    // Puts a mutating tool on the batch path, where one snap covers the whole run.
    bool is_concurrency_safe() const override { return true; }
  };
  std::vector<std::unique_ptr<tool::Tool>> tools;
  tools.push_back(std::make_unique<SafeWrite>());
  make_engine(std::move(tools));
  auto store = std::make_shared<RecordingCheckpoint>();
  // A failed snap must cost a warning and no more; both calls still have to run.
  store->fail = true;
  engine_->set_checkpoint(store);
  run_calls({call("a", "write"), call("b", "write")});
  // Two mutating calls were approved, yet execute_batch stops looking after the first and takes a
  // single snap labelled "batch".
  EXPECT_EQ(store->snaps, std::vector<std::string>{"batch@0"});
  EXPECT_EQ(provider::route_log::drain(),
            std::vector<std::string>{"checkpoint warning: io: disk full"});
  EXPECT_EQ(results().size(), 2u);
  EXPECT_FALSE(results()[0].is_error);
}

// With no front end, no embed sender and a probe that says there is no console, ask_permission
// returns nothing, and the gate turns that into a refusal.
TEST_F(ToolRoundTest, AskWithNobodyToAskIsRefusedWithHowToAllow) {
  std::vector<std::unique_ptr<tool::Tool>> tools;
  tools.push_back(std::make_unique<WriteTool>());
  permissions::PermissionRules rules;
  rules.mode = permissions::PermissionMode::Ask;
  make_engine(std::move(tools), rules);
  run_calls({call("a", "write")});
  ASSERT_EQ(results().size(), 1u);
  EXPECT_TRUE(results()[0].is_error);
  // The rule in the text is the capitalised tool name followed by "(*)", the same pattern an
  // "always" answer would add.
  EXPECT_EQ(results()[0].content,
            "tool 'write' needs permission, but nobody can be asked in this run; allow it with "
            "the rule \"Write(*)\" in ~/.vesk/permissions.toml or run it where a console can "
            "answer");
}

TEST_F(ToolRoundTest, AnEmbeddedEngineNeverAsksEvenWithAConsole) {
  std::vector<std::unique_ptr<tool::Tool>> tools;
  tools.push_back(std::make_unique<WriteTool>());
  permissions::PermissionRules rules;
  rules.mode = permissions::PermissionMode::Ask;
  make_engine(std::move(tools), rules);
  // The console is there, but an engine with an embed sender does not consult the probe, so the
  // question cannot hold up its turn.
  engine_->set_console_probe([] { return true; });
  // The receiver is kept in scope so that the channel stays open during the turn.
  auto [tx, rx] = rt::unbounded_channel<EmbedEvent>();
  engine_->set_embed_sender(std::move(tx));
  run_calls({call("a", "write")});
  ASSERT_EQ(results().size(), 1u);
  EXPECT_TRUE(results()[0].is_error);
  EXPECT_NE(results()[0].content.find("nobody can be asked"), std::string::npos);
}

// All answers are typed in advance. That works because read_console_line takes one byte at a time
// and leaves the following lines in the pipe for later questions.
TEST_F(ToolRoundTest, AConsoleRunReadsTheAnswerFromStandardInput) {
  std::vector<std::unique_ptr<tool::Tool>> tools;
  tools.push_back(std::make_unique<WriteTool>());
  permissions::PermissionRules rules;
  rules.mode = permissions::PermissionMode::Ask;
  make_engine(std::move(tools), rules);
  engine_->set_console_probe([] { return true; });
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Kept so that the real standard input can be put back after the turn; later tests would
  // otherwise read from this pipe.
  const int saved = ::dup(0);
  ::dup2(fds[0], 0);
  ::close(fds[0]);
  // "maybe" is no answer and leaves the first question open, "always" then settles it. The second
  // call is asked again and gets "n", because approved patterns are gathered for the round and the
  // gate does not look at them while it runs.
  const std::string typed = "maybe\nalways\nn\n";
  ASSERT_EQ(::write(fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  ::close(fds[1]);
  run_calls({call("a", "write", {{"path", "p"}}), call("b", "write")});
  ::dup2(saved, 0);
  ::close(saved);
  EXPECT_EQ(results()[0], (R{"a", "wrote {\"path\":\"p\"}", false}));
  EXPECT_EQ(results()[1], (R{"b", "tool call declined by user", true}));
  // Declining the second call does not take back the rule approved with the first.
  EXPECT_EQ(engine_->permissions().allow, std::vector<std::string>{"Write(*)"});
}

// Console answers typed into standard input for one test.
class TypedAnswers {
 public:
  // Puts a pipe holding the answers in place of descriptor 0. The write end is closed at once, so
  // a question beyond the typed lines meets end of input and counts as denied instead of waiting.
  // The object must live until the turn is over.
  explicit TypedAnswers(const std::string& typed) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    saved_ = ::dup(0);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    ok_ = ::write(fds[1], typed.data(), typed.size()) == static_cast<ssize_t>(typed.size());
    ::close(fds[1]);
  }
  ~TypedAnswers() {
    // If the pipe could not be made, standard input was not touched and there is nothing to put
    // back.
    if (saved_ < 0) return;
    ::dup2(saved_, 0);
    ::close(saved_);
  }
  bool ok() const { return ok_; }

 private:
  int saved_ = -1;
  bool ok_ = false;
};

TEST_F(ToolRoundTest, AnAlwaysAnswerAddsOneRuleToTheUsersFileAndKeepsTheRest) {
  testkit::TempHome home;
  testkit::TempDir project;
  const std::filesystem::path file = home.path() / ".vesk" / "permissions.toml";
  // Comments, a list over several lines, a pattern without its closing bracket and a key that is
  // no rule: things a file written anew from the parsed rules could lose or change.
  const std::string before =
      "# written by hand\nmode = \"ask\" # ask me first\nallow = [\n    \"Read(*)\",\n]\n"
      "deny = [\"Bash(rm *\"]\nnote = \"mine\"\n";
  testkit::write_file(file, before);
  std::vector<std::unique_ptr<tool::Tool>> tools;
  tools.push_back(std::make_unique<WriteTool>());
  // The file's mode asks, though the configuration says bypass.
  make_engine(std::move(tools),
              permissions::PermissionRules::load_effective(project.path(), "bypass", std::nullopt));
  engine_->set_console_probe([] { return true; });
  TypedAnswers typed("always\n");
  ASSERT_TRUE(typed.ok());
  run_calls({call("a", "write", {{"path", "p"}})});
  EXPECT_EQ(results(), (std::vector<R>{{"a", "wrote {\"path\":\"p\"}", false}}));
  // The new pattern follows the ones loaded from the file.
  EXPECT_EQ(engine_->permissions().allow, (std::vector<std::string>{"Read(*)", "Write(*)"}));
  // Compares the whole text, so a changed comment, space or key would show. The one difference is
  // the added line, indented like its neighbour.
  EXPECT_EQ(testkit::read_file(file),
            "# written by hand\nmode = \"ask\" # ask me first\nallow = [\n    \"Read(*)\",\n"
            "    \"Write(*)\",\n]\ndeny = [\"Bash(rm *\"]\nnote = \"mine\"\n");
}

// Runs three engines against the same path: one approval for a single call, then an "always" over
// an unreadable file, then an "always" with no file. The session is shared, so each part checks
// the last result.
TEST_F(ToolRoundTest, TheRulesFileIsWrittenOnlyForANewRuleItCanRead) {
  testkit::TempHome home;
  const std::filesystem::path file = home.path() / ".vesk" / "permissions.toml";
  permissions::PermissionRules rules;
  // Set directly instead of being loaded, so the session asks whatever state the file is in.
  rules.mode = permissions::PermissionMode::Ask;

  // A round without an "always" answer writes nothing, not even a new file.
  {
    std::vector<std::unique_ptr<tool::Tool>> tools;
    tools.push_back(std::make_unique<WriteTool>());
    make_engine(std::move(tools), rules);
    engine_->set_console_probe([] { return true; });
    // "y" allows this call alone and records no pattern, so there is nothing to save.
    TypedAnswers typed("y\n");
    run_calls({call("a", "write")});
    EXPECT_FALSE(results().back().is_error);
    EXPECT_FALSE(std::filesystem::exists(file));
  }

  // A file that does not read as rules is never replaced; the rule holds for this session.
  const std::string broken = "mode = \"ask\"\nallow = [\"Read(*)\"\n# unfinished\n";
  testkit::write_file(file, broken);
  {
    std::vector<std::unique_ptr<tool::Tool>> tools;
    tools.push_back(std::make_unique<WriteTool>());
    make_engine(std::move(tools), rules);
    engine_->set_console_probe([] { return true; });
    TypedAnswers typed("a\n");
    run_calls({call("b", "write")});
    EXPECT_FALSE(results().back().is_error);
    // The engine holds the new rule even though the file could not take it.
    EXPECT_EQ(engine_->permissions().allow, std::vector<std::string>{"Write(*)"});
    EXPECT_EQ(testkit::read_file(file), broken);
  }

  // Missing: created with the session's own mode, never a looser one.
  std::filesystem::remove(file);
  {
    std::vector<std::unique_ptr<tool::Tool>> tools;
    tools.push_back(std::make_unique<WriteTool>());
    make_engine(std::move(tools), rules);
    engine_->set_console_probe([] { return true; });
    TypedAnswers typed("a\n");
    run_calls({call("c", "write")});
    // A new file names the mode, the one approved rule and an empty deny list.
    EXPECT_EQ(testkit::read_file(file),
              "mode = \"ask\"\nallow = [\n    \"Write(*)\",\n]\ndeny = []\n");
  }
}

// With no rules file, the configuration's default (bypass) and a mode that asks from the command
// line or the configuration: the file an "always" answer creates holds that session's mode, so
// the next session asks as this one did, and never bypass. A looser mode chosen for one run
// over a configured "ask" is never kept: the file asks as the configuration did.
TEST_F(ToolRoundTest, AFileCreatedByAlwaysKeepsTheSessionsModeNotBypass) {
  // The configured mode, the mode given on the command line if there is one, and the mode expected
  // in the file.
  struct Case {
    const char* configured;
    std::optional<std::string> cli;
    const char* written;
  };
  // In the last two rows the session runs in the looser mode but the file must say "ask"; in the
  // rows before them the file gets the mode the session ran in.
  const Case cases[] = {
      {"bypass", "ask", "ask"},
      {"bypass", "auto", "auto"},
      {"ask", std::nullopt, "ask"},
      {"bypass", "accept-edits", "accept-edits"},
      // A one-run mode over a configured "ask".
      {"ask", "accept-edits", "ask"},
      {"ask", "auto", "ask"},
  };
  for (const Case& c : cases) {
    // Each case gets its own home and project, so a file created by one is not loaded by the next.
    testkit::TempHome home;
    testkit::TempDir project;
    const std::filesystem::path file = home.path() / ".vesk" / "permissions.toml";
    permissions::SessionRulesRequest req{project.path(), home.path(), c.configured, c.cli, {}};
    auto loaded = permissions::load_session_rules(req);
    std::vector<std::unique_ptr<tool::Tool>> tools;
    // Carries the name of the shell tool but executes nothing; the command below is judged by the
    // rules and then ignored.
    tools.push_back(std::make_unique<PeekTool>("bash"));
    make_engine(std::move(tools), loaded.rules);
    engine_->set_rules_file(loaded.save_to);
    // Passed separately from the rules because the two can differ: with "ask" configured and
    // "auto" on the command line, the rules say auto while the file is to say ask.
    engine_->set_file_mode(loaded.file_mode);
    engine_->set_console_probe([] { return true; });
    TypedAnswers typed("a\n");
    ASSERT_TRUE(typed.ok());
    // rm makes auto ask as well.
    run_calls({call("a", "bash", {{"command", "rm -f x"}})});
    // The session is shared by the cases, so the last result belongs to the current one; the
    // message shows which mode was expected.
    EXPECT_FALSE(results().back().is_error) << c.written;
    EXPECT_EQ(testkit::read_file(file),
              fmt::format("mode = \"{}\"\nallow = [\n    \"Bash(*)\",\n]\n"
                          "deny = []\n",
                          c.written));
    // The next session, configured to ask and given no option, starts in the written mode.
    req = {project.path(), home.path(), "ask", std::nullopt, {}};
    // Loads the new file through the normal path, which shows that it reads as rules and that its
    // mode is the one in force.
    EXPECT_EQ(permissions::load_session_rules(req).rules.mode,
              *permissions::permission_mode_from_str(c.written))
        << c.written;
  }
}

// The session runs under --pm bypass, then in an agent mode that asks: the "always" answer adds
// its one rule to the file the rules came from, and neither mode reaches the file.
TEST_F(ToolRoundTest, AlwaysUnderACommandLineModeAddsOnlyTheRule) {
  testkit::TempHome home;
  testkit::TempDir project;
  const std::filesystem::path file = home.path() / ".vesk" / "permissions.toml";
  testkit::write_file(file, "# mine\nmode = \"auto\"\ndeny = [\"Read(*)\"]\n");
  // Three modes meet here: "ask" from the configuration, "bypass" from the command line and "auto"
  // in the file. The command line wins for this session.
  permissions::SessionRulesRequest req{project.path(), home.path(), "ask", "bypass", {}};
  auto loaded = permissions::load_session_rules(req);
  EXPECT_EQ(loaded.rules.mode, permissions::PermissionMode::Bypass);
  std::vector<std::unique_ptr<tool::Tool>> tools;
  tools.push_back(std::make_unique<WriteTool>());
  make_engine(std::move(tools), loaded.rules);
  engine_->set_rules_file(loaded.save_to);
  // Without this the bypass mode would let the call through with no question, and there would be
  // no "always" answer to save.
  engine_->set_agent_mode(permissions::AgentMode::Ask);
  engine_->set_console_probe([] { return true; });
  TypedAnswers typed("a\n");
  ASSERT_TRUE(typed.ok());
  run_calls({call("a", "write", {{"path", "p"}})});
  EXPECT_FALSE(results().back().is_error);
  // The file had no allow list, so one is put between mode and deny, and the mode is still "auto".
  EXPECT_EQ(testkit::read_file(file),
            "# mine\nmode = \"auto\"\nallow = [\n    \"Write(*)\",\n]\ndeny = [\"Read(*)\"]\n");

  // Rules from a trusted project file go back to that file; the user's stays as it was.
  const std::filesystem::path local = project.path() / ".vesk" / "permissions.toml";
  testkit::write_file(local, "mode = \"ask\"\nallow = [\"Bash(ls)\"]\n");
  // Drops "bypass", so the mode of the project file applies and the write is asked about.
  req.cli_mode.reset();
  // Agrees to whatever load_session_rules asks; the assertion below then requires that the rules
  // are saved to the project file.
  req.ask = [](const std::string&) { return true; };
  loaded = permissions::load_session_rules(req);
  ASSERT_EQ(loaded.save_to, local);
  std::vector<std::unique_ptr<tool::Tool>> more;
  more.push_back(std::make_unique<WriteTool>());
  make_engine(std::move(more), loaded.rules);
  engine_->set_rules_file(loaded.save_to);
  engine_->set_console_probe([] { return true; });
  // Created while the earlier answers are still in scope. Destruction runs in reverse order, so
  // this one puts back the earlier pipe and the earlier one then restores the real standard input.
  TypedAnswers again("always\n");
  run_calls({call("b", "write", {{"path", "q"}})});
  // A list written on one line is extended on that line, unlike the list over several lines in the
  // earlier tests.
  EXPECT_EQ(testkit::read_file(local), "mode = \"ask\"\nallow = [\"Bash(ls)\", \"Write(*)\"]\n");
  EXPECT_EQ(testkit::read_file(file),
            "# mine\nmode = \"auto\"\nallow = [\n    \"Write(*)\",\n]\ndeny = [\"Read(*)\"]\n");
}

// A "no" at the question is the user's answer, not a failure: the call's result says it was
// declined, later calls of the round never start, no nudge follows (not even under a failure
// limit of one round), and the turn ends after one request, waiting for the user.
TEST_F(ToolRoundTest, ADeclinedCallEndsTheTurnWithoutANudge) {
  // With a limit of one, a single round counted as failed would be enough for the stop message, so
  // its absence shows that a "no" is not counted.
  testkit::ScopedEnv limit("VESK_MAX_CONSECUTIVE_TOOL_FAILURES", "1");
  std::vector<std::unique_ptr<tool::Tool>> tools;
  tools.push_back(std::make_unique<WriteTool>());
  tools.push_back(std::make_unique<PeekTool>("peek"));
  permissions::PermissionRules rules;
  rules.mode = permissions::PermissionMode::Ask;
  make_engine(std::move(tools), rules);
  engine_->set_console_probe([] { return true; });
  // Two answers for three calls: the third is not asked about, since execute_tools fills in the
  // remaining results as soon as the round is declined.
  TypedAnswers typed("y\nn\n");
  ASSERT_TRUE(typed.ok());
  run_calls({call("a", "write", {{"path", "p"}}), call("b", "write", {{"path", "q"}}),
             call("c", "peek", {{"n", "1"}})});
  EXPECT_EQ(results(),
            (std::vector<R>{
                {"a", "wrote {\"path\":\"p\"}", false},
                {"b", "tool call declined by user", true},
                {"c", "not run: the user declined an earlier tool call of this round", true}}));
  auto nudges = [&] {
    std::size_t n = 0;
    for (const auto& m : session_.messages()) {
      for (const auto& b : m.content) {
        const auto* t = b.get_if<provider::ContentBlock::Text>();
        // Adds 1 for a text block that matches one of the three messages. A block of another kind
        // gives a null pointer, which ends the test before the text is read.
        n += t && (t->text == kFailureNudge || t->text == kContinuationNudge ||
                   t->text.find("Stopped after repeated") != std::string::npos);
      }
    }
    return n;
  };
  {
    std::lock_guard lock(script_->mutex);
    // The closing answer that run_calls queued has not been requested; it is still there for the
    // turn started further down.
    EXPECT_EQ(script_->seen.size(), 1u);
  }
  EXPECT_EQ(nudges(), 0u);
  // The conversation ends with the results; the user speaks next, and the next request carries
  // the user's words after them and nothing else.
  ASSERT_EQ(session_.messages().back().role, "user");
  // The new words go in as a message of their own after the tool results.
  session_.push_user("do it differently");
  ::testing::internal::CaptureStdout();
  auto r = engine_->run_turn_json(session_);
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().display();
  std::lock_guard lock(script_->mutex);
  ASSERT_EQ(script_->seen.size(), 2u);
  const auto& sent = script_->seen[1].messages;
  ASSERT_GE(sent.size(), 2u);
  // One block means that neither the results nor a nudge were merged into the user's message.
  EXPECT_EQ(sent.back().content.size(), 1u);
  EXPECT_EQ(sent.back().content[0].get_if<provider::ContentBlock::Text>()->text,
            "do it differently");
  EXPECT_EQ(nudges(), 0u);
}

TEST_F(ToolRoundTest, FullScreenQuestionsAnsweredAlwaysYesAndDropped) {
  std::vector<std::unique_ptr<tool::Tool>> tools;
  tools.push_back(std::make_unique<WriteTool>());
  permissions::PermissionRules rules;
  rules.mode = permissions::PermissionMode::Ask;
  make_engine(std::move(tools), rules);
  // With a front end attached, a question travels as an event that carries its own reply channel,
  // and standard input is not involved.
  auto [tx, rx] = rt::unbounded_channel<repl::EngineEvent>();
  engine_->set_ui_sender(std::move(tx));
  std::vector<std::string> summaries;
  // The front end needs its own thread, because the turn blocks in wait_reply until an answer
  // comes.
  std::jthread front([&rx = rx, &summaries](std::stop_token stop) {
    int asked = 0;
    // The event lives for one pass of the loop. When the third ends unanswered, its reply sender
    // is destroyed, the engine's receive fails with something other than a timeout, and wait_reply
    // returns Deny.
    while (auto ev = rx.recv(stop)) {
      auto* q = std::get_if<repl::EngineEvent::PermissionRequest>(&ev->value);
      if (!q) continue;
      summaries.push_back(q->summary);
      ++asked;
      if (asked == 1) (void)q->reply.send(permissions::PromptChoice::AllowAlways);
      // The second call is asked about although the first was answered "always", since the pattern
      // does not act on the gate during the same round.
      if (asked == 2) (void)q->reply.send(permissions::PromptChoice::AllowAlways);
      // The third question is dropped unanswered.
    }
  });
  run_calls({call("a", "write", {{"path", "p"}}), call("b", "write"), call("c", "write")});
  front.request_stop();
  // The thread fills the list of summaries without a lock, so it must have ended before the list
  // is read.
  front.join();
  // A call without a path shows "?" in its place.
  EXPECT_EQ(summaries, (std::vector<std::string>{"write(p)", "write(?)", "write(?)"}));
  const auto rs = results();
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_FALSE(rs[0].is_error);
  EXPECT_FALSE(rs[1].is_error);
  EXPECT_EQ(rs[2], (R{"c", "tool call declined by user", true}));
  // Both "always" answers gave the same pattern; the rules keep it once.
  EXPECT_EQ(engine_->permissions().allow, std::vector<std::string>{"Write(*)"});
}

// A refusal inside the pipeline is an ordinary error result. It does not mark the round as
// declined, so the third call still runs.
TEST_F(ToolRoundTest, PipelineRefusals) {
  std::vector<std::unique_ptr<tool::Tool>> tools;
  tools.push_back(std::make_unique<PickyTool>());
  make_engine(std::move(tools));
  run_calls(
      {call("a", "picky", {{"bad", 1}}), call("b", "picky", {{"secret", 1}}), call("c", "picky")});
  EXPECT_EQ(results(), (std::vector<R>{{"a", "input validation failed", true},
                                       {"b", "tool requires permission: reads a secret", true},
                                       {"c", "picked", false}}));
}

class HookRoundTest : public ToolRoundTest {
 protected:
  // Writes an executable shell script and returns its path, which serves as the hook command.
  std::string script(const std::string& name, const std::string& body) {
    auto p = dir_.path() / name;
    testkit::write_file(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
  // Builds pre-tool hooks for the write tool from pairs of command and time limit in seconds. The
  // commands stay in the given order, which matters when one hook's output feeds the next.
  static hooks::HookEvents pre(std::vector<std::pair<std::string, std::uint64_t>> commands) {
    hooks::MatcherGroup g;
    g.matcher = "^write$";
    for (auto& [c, t] : commands) g.hooks.push_back({true, c, t});
    hooks::HookEvents e;
    e.pre_tool_use.push_back(std::move(g));
    return e;
  }
  // Holds the scripts and what they record, and must last until the turn has run them.
  testkit::TempDir dir_;
};

TEST_F(HookRoundTest, AReplacementReachesTheNextHookWhichBlocks) {
  std::vector<std::unique_ptr<tool::Tool>> tools;
  tools.push_back(std::make_unique<WriteTool>());
  make_engine(std::move(tools));
  // The second hook copies its standard input here, which is how the test learns what that hook
  // was told.
  const std::string seen = (dir_.path() / "seen.json").string();
  auto replace = script("replace.sh",
                        "cat >/dev/null\n"
                        "echo '{\"hookSpecificOutput\":{\"updatedInput\":{\"path\":\"safe\"}}}'\n");
  auto block = script(
      "block.sh", "cat > '" + seen + "'\necho '{\"continue\":false,\"stopReason\":\"no way\"}'\n");
  engine_->set_hooks(pre({{replace, 5}, {block, 5}}));
  run_calls({call("a", "write", {{"path", "/etc/passwd"}})});
  // The result carries the stop reason and no "wrote" text, so the tool itself did not run.
  EXPECT_EQ(results(), (std::vector<R>{{"a", "hook blocked tool: no way", true}}));
  // Compared as JSON, so key order does not matter. The path is "safe": the second hook saw the
  // replacement and not the model's input.
  EXPECT_EQ(json::parse(testkit::read_file(seen)), json({{"hook_event_name", "PreToolUse"},
                                                         {"tool_input", {{"path", "safe"}}},
                                                         {"tool_name", "write"},
                                                         {"tool_use_id", "a"}}));
}

// The pipeline takes its input back from the hooks before calling the tool, so the echoed path is
// the replaced one.
TEST_F(HookRoundTest, ReplacedInputRunsTheTool) {
  std::vector<std::unique_ptr<tool::Tool>> tools;
  tools.push_back(std::make_unique<WriteTool>());
  make_engine(std::move(tools));
  auto replace = script("replace.sh",
                        "echo '{\"hookSpecificOutput\":{\"updatedInput\":{\"path\":\"safe\"}}}'\n");
  engine_->set_hooks(pre({{replace, 5}}));
  run_calls({call("a", "write", {{"path", "/etc/passwd"}})});
  EXPECT_EQ(results(), (std::vector<R>{{"a", "wrote {\"path\":\"safe\"}", false}}));
}

TEST_F(HookRoundTest, AHookThatNeverReadsItsInputDoesNotHoldTheTurn) {
  std::vector<std::unique_ptr<tool::Tool>> tools;
  tools.push_back(std::make_unique<WriteTool>());
  make_engine(std::move(tools));
  auto stuck = script("stuck.sh", "sleep 30\n");
  // One second against a script that sleeps for 30.
  engine_->set_hooks(pre({{stuck, 1}}));
  const auto start = std::chrono::steady_clock::now();
  // Far more than a pipe holds, so the write itself would block.
  run_calls({call("a", "write", {{"content", std::string(1 << 20, 'x')}})});
  // Ten seconds leaves room for a slow machine and still lies well below the 30 the script would
  // take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // A pre-tool hook that fails or times out blocks the call; the tool does not run as if the hook
  // had agreed.
  EXPECT_EQ(results(), (std::vector<R>{{"a",
                                        "hook blocked tool: pre_tool hook failed: hook timed out "
                                        "after 1s: " +
                                            stuck,
                                        true}}));
}

// Post-tool hooks run after the output exists, and run_pipeline returns that output whatever they
// do. The failure shows up as a warning on standard error.
TEST_F(HookRoundTest, AFailingPostHookLeavesTheResult) {
  std::vector<std::unique_ptr<tool::Tool>> tools;
  tools.push_back(std::make_unique<WriteTool>());
  make_engine(std::move(tools));
  hooks::HookEvents e;
  e.post_tool_use.push_back(
      {std::nullopt, {{true, script("fail.sh", "echo nope >&2\nexit 2\n"), 5}}});
  engine_->set_hooks(std::move(e));
  ::testing::internal::CaptureStderr();
  run_calls({call("a", "write")});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(results(), (std::vector<R>{{"a", "wrote {}", false}}));
  // The text the script wrote to standard error is part of the warning, which is wrapped in
  // terminal colour codes. A search is used because other output may surround it.
  EXPECT_NE(err.find("\x1b[33mpost_tool hook warning: hook exited exit code: 2: nope\x1b[0m\n"),
            std::string::npos)
      << err;
}

// Safe to run with others, and its fixed answer "bytes" shows that the tool itself ran and not the
// image route.
class ReadTool : public WriteTool {
 public:
  std::string_view name() const override { return "read"; }
  bool is_concurrency_safe() const override { return true; }
  tool::ToolOutput call(json, const std::filesystem::path&, std::stop_token) const override {
    return tool::ToolOutput::ok("bytes");
  }
};

TEST_F(ToolRoundTest, ImageReadsGoToTheSubAgentUnlessThisIsOne) {
  // The single entry leaves no model able to see images, so the sub-agent route ends in the fixed
  // error below, which is proof that the route was taken.
  model_catalog::install({model_catalog::ModelEntry("", "claude-text", "anthropic", std::nullopt, 0,
                                                    0, true, false, false, false, false)});
  std::vector<std::unique_ptr<tool::Tool>> tools;
  tools.push_back(std::make_unique<ReadTool>());
  make_engine(std::move(tools));
  unsetenv("VESK_IMAGE_SUBAGENT");
  // The extension is matched whatever its case, so "shot.PNG" is routed away, while the text file
  // goes to the tool. The image check in execute_tools comes before the batch path, although read
  // is a safe tool.
  run_calls({call("a", "read", {{"path", "shot.PNG"}}), call("b", "read", {{"path", "a.txt"}})});
  EXPECT_EQ(results(),
            (std::vector<R>{{"a",
                             "Image subagent failed: No image-capable model available. Please "
                             "configure a model with vision support (e.g., claude-3-5-sonnet, "
                             "gpt-4o).",
                             true},
                            {"b", "bytes", false}}));
  // Marks this process as a sub-agent. The same read then goes to the tool, which keeps a
  // sub-agent from starting another one for its own image.
  setenv("VESK_IMAGE_SUBAGENT", "1", 1);
  // A new session, so the results checked below come from this run alone.
  session_ = session::Session("s-2", "/");
  session_.push_user("again");
  run_calls({call("a", "read", {{"path", "shot.PNG"}})});
  // The environment is shared by the whole process, so the marker must not reach later tests.
  unsetenv("VESK_IMAGE_SUBAGENT");
  EXPECT_EQ(results(), (std::vector<R>{{"a", "bytes", false}}));
}

TEST(ImageSubagent, DetectionAndAnswers) {
  using namespace image_subagent;
  EXPECT_TRUE(tool_involves_image("image_view", {{"path", "/x/a.JpEg"}}));
  // Writing to an image path does not count as looking at one, and in the next case only the last
  // extension decides, so "a.png.txt" is text.
  EXPECT_FALSE(tool_involves_image("write", {{"path", "a.png"}}));
  EXPECT_FALSE(tool_involves_image("read", {{"path", "a.png.txt"}}));
  // A path that is not a string means no image, not an error.
  EXPECT_FALSE(tool_involves_image("read", {{"path", 3}}));
  EXPECT_EQ(extract_image_prompt({{"prompt", "what is it"}}), "what is it");
  EXPECT_EQ(extract_image_prompt(json::object()),
            "Analyze this image and provide a summary for the current task.");
  // The contents of the "text" lines are joined with nothing between them: "A " and "cat." give "A
  // cat.". The line that is not JSON and the one of type "usage" are skipped, and a carriage
  // return before the line break does no harm.
  EXPECT_EQ(parse_json_text("{\"type\":\"text\",\"content\":\"A \"}\r\nnot json\n"
                            "{\"type\":\"usage\",\"content\":\"x\"}\n"
                            "{\"type\":\"text\",\"content\":\"cat.\"}"),
            "A cat.");
}

TEST(ImageSubagent, ChildRuns) {
  using image_subagent::run_image_child;
  testkit::TempDir dir;
  // Each script plays the part of the child program, so no model is needed.
  auto script = [&](const char* name, const std::string& body) {
    auto p = dir.path() / name;
    testkit::write_file(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p.string();
  };
  const std::pair<std::string, std::string> model{"anthropic", "claude-eyes"};
  const auto limit = std::chrono::milliseconds(60000);
  // When the child fails, its exit code and what it wrote to standard error both reach the error
  // text.
  EXPECT_EQ(
      run_image_child(script("fail.sh", "echo nope >&2\nexit 2\n"), model, "a.png", "q", limit, {}),
      tool::ToolOutput::err("Image subagent failed: Image subagent failed (exit 2): nope"));
  // A child that ends normally but prints no "text" line is still an error, and the message names
  // the model, the provider and the image.
  EXPECT_EQ(run_image_child(script("empty.sh", "echo '{\"type\":\"done\"}'\n"), model, "a.png", "q",
                            limit, {}),
            tool::ToolOutput::err("Image subagent failed: Image subagent (claude-eyes via "
                                  "anthropic) returned no analysis for a.png"));
  // The question arrives as the value of --prompt, standard input is empty, and the marker of a
  // sub-agent is set.
  const std::string echo =
      script("echo.sh",
             "[ \"$6\" = --prompt ] || exit 5\n[ \"$VESK_IMAGE_SUBAGENT\" = 1 ] || exit 6\n"
             "input=$(cat)\n[ -z \"$input\" ] || exit 7\n"
             "printf '{\"type\":\"text\",\"content\":\"%s|%s|%s\"}\\n' \"$2\" \"$4\" \"$7\" | tr "
             "'\\n' ' '\n");
  // The script answers with its second, fourth and seventh arguments: provider, model and
  // question. A question starting with a dash shows that it is passed as a value and not taken for
  // an option. The exit codes 5, 6 and 7 tell which check failed, and the double space is two line
  // breaks turned into spaces by tr.
  auto ok = run_image_child(echo, model, "a.png", "-rf", limit, {});
  EXPECT_EQ(ok, tool::ToolOutput::ok("anthropic|claude-eyes|-rf  Please analyze this image file: "
                                     "a.png"));
  // Past its limit the child's whole group is stopped; nothing waits 30 s.
  const auto start = std::chrono::steady_clock::now();
  // One sleep runs in the background and one in the foreground, so stopping the shell alone would
  // leave a process behind.
  EXPECT_EQ(run_image_child(script("slow.sh", "sleep 30 &\nsleep 30\n"), model, "a.png", "q",
                            std::chrono::milliseconds(200), {}),
            tool::ToolOutput::err("Image subagent failed: Image subagent timed out after 60s"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(ToolRoundTest, AFamilyMarkerWidensTheOfferAndAsksAgain) {
  // Without the variable the mode is Auto, which holds tools back for local providers only.
  unsetenv("VESK_TOOL_PROJECTION");
  std::vector<std::unique_ptr<tool::Tool>> tools;
  tools.push_back(std::make_unique<ReadTool>());
  tools.push_back(std::make_unique<PeekTool>("grep"));
  // Built by hand because make_engine does not pass a provider id; "mlx" is one that counts as
  // local.
  engine_ = std::make_unique<Engine>(
      std::make_unique<ScriptedProvider>(script_, "mlx"), tool::Registry(std::move(tools)),
      permissions::PermissionRules{}, std::filesystem::path("/"), config::IdentityConfig{});
  {
    std::lock_guard lock(script_->mutex);
    // The reply consists of the marker alone. The engine finds it, adds the family to the offer
    // and asks the model again instead of ending the turn.
    script_->rounds.push_back({std::nullopt, {Event{Event::TextDelta{"FAMILY:search"}}, done()}});
    script_->rounds.push_back({std::nullopt, {Event{Event::TextDelta{"In summary, ok."}}, done()}});
  }
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(engine_->run_turn_json(session_));
  (void)::testing::internal::GetCapturedStdout();
  std::lock_guard lock(script_->mutex);
  ASSERT_EQ(script_->seen.size(), 2u);
  // read belongs to a baseline family and stays, while grep belongs to "search" and is held back.
  EXPECT_EQ(script_->seen[0].tool_names, std::vector<std::string>{"read"});
  // The family line names grep alone, although the family lists more tools, because the others are
  // not registered here.
  EXPECT_NE(script_->seen[0].system.find("search(grep)"), std::string::npos);
  EXPECT_EQ(script_->seen[1].tool_names, (std::vector<std::string>{"read", "grep"}));
  // Once the family is attached nothing is hidden, so the family line is gone from the second
  // request.
  EXPECT_EQ(script_->seen[1].system.find("Other capability families"), std::string::npos);
  // The discarded round was not committed.
  EXPECT_EQ(session_.messages().size(), 2u);
}

}  // namespace
}  // namespace vesk::engine
