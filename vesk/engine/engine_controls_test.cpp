// The engine's controls between turns (provider switch, agent mode, steering), what a front end
// receives while a turn streams, and the usage, side-query and session readers.
#include <gtest/gtest.h>

#include <fstream>

#include "testkit/temp_home.h"
#include "vesk/console/interrupt.h"
#include "vesk/context/ignore.h"
#include "vesk/engine/engine.h"
#include "vesk/engine/guards.h"
#include "vesk/engine/scripted_provider.h"
#include "vesk/model_catalog/catalog.h"
#include "vesk/orchestrator/orchestrator.h"
#include "vesk/provider/factory/registry.h"
#include "vesk/provider/sampling.h"
#include "vesk/util/platform.h"

namespace vesk::engine {
namespace {

using nlohmann::json;
using provider::Event;
using testing::ScriptedProvider;
using testing::ScriptedRound;
using testing::Step;

// Text and done build the steps a scripted round is made of: stream events the provider hands to
// the engine in the order listed.
Step text(std::string t) { return Event{Event::TextDelta{std::move(t)}}; }
// The stop reason doesn't have to match the round's content: several tests below end a round
// holding a tool call with a plain done(), and the call still runs and leads to another request.
Step done(std::string reason = "end_turn") { return Event{Event::Done{std::move(reason)}}; }

// Echoes the call's "out" argument, so a test picks the tool's result through the arguments it
// scripts.
class NoteTool : public tool::Tool {
 public:
  std::string_view name() const override { return "note"; }
  std::string_view description() const override { return "Returns a note."; }
  json input_schema() const override { return {{"type", "object"}}; }
  tool::ToolOutput call(json input, const std::filesystem::path&, std::stop_token) const override {
    // A call without "out" returns "ok", which is what the rounds scripted with an empty object
    // get.
    return tool::ToolOutput::ok(input.value("out", std::string("ok")));
  }
};

// Registered providers for the switch.
Result<std::unique_ptr<provider::Provider>> build_none(const std::string&) {
  // A success that holds a null pointer: the switch has to check the pointer as well as the
  // result, and reports this one as unavailable.
  return std::unique_ptr<provider::Provider>();
}
Result<std::unique_ptr<provider::Provider>> build_broken(const std::string&) {
  // An error from the builder reaches the caller of switch_provider as it is, unlike the null
  // provider's, which becomes the "unavailable" message.
  return fail(Error::provider("broken key"));
}
Result<std::unique_ptr<provider::Provider>> build_ok(const std::string& model) {
  // A Shared of its own keeps the new provider away from the fixture's script; the id "switched"
  // is how the test tells that the replacement took place.
  auto p =
      std::make_unique<ScriptedProvider>(std::make_shared<ScriptedProvider::Shared>(), "switched");
  p->set_model(model);
  return std::unique_ptr<provider::Provider>(std::move(p));
}
// Objects at namespace scope, so the three names can be looked up by the time a test body runs.
const provider::factory::ProviderRegistration kNone{{"test-none", &build_none}};
const provider::factory::ProviderRegistration kBroken{{"test-broken", &build_broken}};
const provider::factory::ProviderRegistration kOk{{"test-ok", &build_ok}};

// GoogleTest constructs the fixture anew for each test, which gives every test its own script,
// engine and session. The route log, interrupt flag and tool choice belong to the process, so
// SetUp and TearDown reset them by hand.
class ControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lines left in the route log by an earlier test are thrown away here, because
    // NeedsToolAnswerWithoutCallBecomesTheNotice compares the whole drained log with a single
    // line.
    provider::route_log::set_tui_active(true);
    (void)provider::route_log::drain();
    // An interrupt still pending from elsewhere in the process would end the first turn as
    // interrupted.
    repl::input::clear_interrupt();
    make_engine(permissions::PermissionMode::AcceptEdits, "scripted");
    // A turn expects its user message to be in the session already. This one is also the single
    // message that the size checks below count.
    session_.push_user("look at the notes");
  }
  void TearDown() override {
    engine_.reset();
    provider::route_log::set_tui_active(false);
    // A turn can force a tool for its first request through this process-wide setting; the default
    // put back here keeps a failed test from passing it on.
    provider::tool_choice::set({});
  }
  // May be called again inside a test to get another permission mode or provider id. The session
  // and the script carry over to the new engine, while settings made on the old engine, such as a
  // UI sender, are gone.
  void make_engine(permissions::PermissionMode mode, std::string id) {
    std::vector<std::unique_ptr<tool::Tool>> tools;
    tools.push_back(std::make_unique<NoteTool>());
    permissions::PermissionRules rules;
    rules.mode = mode;
    config::IdentityConfig identity;
    // One known rule, so that the agent mode test can compare the complete list of rules.
    identity.system_rules = {"Be brief."};
    engine_ = std::make_unique<Engine>(std::make_unique<ScriptedProvider>(script_, std::move(id)),
                                       tool::Registry(std::move(tools)), rules, "/", identity);
  }
  // Appends to what is still queued. Rounds are used up in order across turns, so a round that one
  // turn leaves over answers the next turn's first request.
  void script(std::vector<ScriptedRound> rounds) {
    std::lock_guard lock(script_->mutex);
    for (auto& r : rounds) script_->rounds.push_back(std::move(r));
  }
  // Returns a copy taken under the lock. Requests of all turns so far are in it, oldest first, so
  // a second turn's requests start after those of the first.
  std::vector<testing::SeenRequest> seen() {
    std::lock_guard lock(script_->mutex);
    return script_->seen;
  }
  // Runs f and returns what it printed. An ASSERT inside the lambda leaves just the lambda, so the
  // test body carries on after such a failure. Calls can't be nested, since GoogleTest allows one
  // capture of standard output at a time.
  std::string quietly(const std::function<void()>& f) {
    ::testing::internal::CaptureStdout();
    f();
    return ::testing::internal::GetCapturedStdout();
  }

  // Shared with the provider that the engine owns: through this handle a test adds rounds and
  // reads requests after the provider has been moved into the engine.
  std::shared_ptr<ScriptedProvider::Shared> script_ = std::make_shared<ScriptedProvider::Shared>();
  std::unique_ptr<Engine> engine_;
  session::Session session_{"s-1", "/"};
};

TEST_F(ControlsTest, SwitchProvider) {
  struct Case {
    std::string name;
    std::string want_error;  // empty: success
  };
  // The rows run in order on one engine. The successful row has to stay last, because the failing
  // rows expect the original provider to be in place.
  const Case cases[] = {
      {"auto", "Provider 'auto' is unavailable. Check API keys."},
      {"", "Provider '' is unavailable. Check API keys."},
      {"no-such", "Provider 'no-such' is unavailable. Check API keys."},
      {"test-none", "Provider 'test-none' is unavailable. Check API keys."},
      {"test-broken", "provider error: broken key"},
      {"test-ok", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = engine_->switch_provider(c.name, "m-2");
    if (c.want_error.empty()) {
      ASSERT_TRUE(r);
      EXPECT_EQ(engine_->provider().effective_provider_id(), "switched");
      EXPECT_EQ(engine_->provider_model(), "m-2");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.want_error);
      // A failed switch must leave the engine with the provider it had.
      EXPECT_EQ(engine_->provider().effective_provider_id(), "scripted");
    }
  }
}

TEST_F(ControlsTest, CacheWarningOnSwitchOnlyWithoutUi) {
  // The third usage number, 5, counts as a cache hit, and a hit is what makes the later model
  // change worth a warning.
  script({{std::nullopt, {Event{Event::Usage{10, 2, 5, 0, 0}}, text("In summary, ok."), done()}}});
  quietly([&] { ASSERT_TRUE(engine_->run_turn_json(session_)); });
  EXPECT_TRUE(engine_->usage().had_cache_hits());
  EXPECT_EQ(quietly([&] { engine_->set_model("m-3"); }),
            "\x1b[33m! Model switch may invalidate prompt cache\x1b[0m\n");
  EXPECT_EQ(engine_->provider_model(), "m-3");
  auto [tx, rx] = rt::unbounded_channel<repl::EngineEvent>();
  engine_->set_ui_sender(tx);
  // With a UI attached the cache hits are still on record, yet nothing may be printed, as it would
  // land in the middle of the full-screen display.
  EXPECT_EQ(quietly([&] { engine_->set_model("m-4"); }), "");
}

TEST_F(ControlsTest, AgentModeSetsPermissionModeAndPrompt) {
  using permissions::AgentMode;
  using permissions::PermissionMode;
  auto home = platform::home_dir();
  ASSERT_TRUE(home);
  std::filesystem::create_directories(*home / ".vesk" / "prompts");
  auto write = [&](const char* stem, const char* text) {
    std::ofstream(*home / ".vesk" / "prompts" / (std::string(stem) + ".md")) << text;
  };
  // The blanks around the text are there to be trimmed: the rule compared below has neither the
  // leading spaces nor the line feed.
  write("plan-readonly", "  Plan only; change nothing.\n");
  write("yolo", " \n\t ");
  engine_->set_agent_mode(AgentMode::Plan);
  EXPECT_EQ(engine_->permissions().mode, PermissionMode::Ask);
  // Setting the same mode twice must not add its prompt a second time.
  engine_->set_agent_mode(AgentMode::Plan);
  EXPECT_EQ(engine_->identity().system_rules,
            (std::vector<std::string>{"Be brief.", "Plan only; change nothing."}));
  engine_->set_agent_mode(AgentMode::Yolo);  // a blank prompt file adds nothing
  EXPECT_EQ(engine_->permissions().mode, PermissionMode::Bypass);
  // Leaving Plan takes its prompt out again and keeps the rules the engine was built with.
  EXPECT_EQ(engine_->identity().system_rules, std::vector<std::string>{"Be brief."});
  engine_->set_agent_mode(AgentMode::Build);  // no file
  EXPECT_EQ(engine_->permissions().mode, PermissionMode::AcceptEdits);

  // A new engine derives its agent mode from the permission mode of its rules: Bypass gives Yolo
  // and Auto gives FastLocal.
  make_engine(PermissionMode::Bypass, "scripted");
  EXPECT_EQ(engine_->agent_mode(), AgentMode::Yolo);
  make_engine(PermissionMode::Auto, "scripted");
  EXPECT_EQ(engine_->agent_mode(), AgentMode::FastLocal);
}

TEST_F(ControlsTest, SteeringBeforeAndDuringTurns) {
  engine_->queue_steer_inject({"ignored"});
  script({{std::nullopt, {text("In summary, one."), done()}}});
  quietly([&] { ASSERT_TRUE(engine_->run_turn(session_)); });
  EXPECT_EQ(seen()[0].messages.size(), 1u);  // the early steering text never arrives

  // Queued before a JSON turn: added at the first round.
  engine_->queue_steer_inject({"also check the tests"});
  script({{std::nullopt, {text("In summary, two."), done()}}});
  quietly([&] { ASSERT_TRUE(engine_->run_turn_json(session_)); });
  // Index 1 is this turn's request, as index 0 belongs to the turn before it.
  const auto msgs = seen()[1].messages;
  EXPECT_EQ(continuation::block_text(msgs.back()), "also check the tests");

  // Queued while round 1 streams: a user message right before round 2's request.
  auto queue = engine_->steer_queue();
  // The pause holds the first answer open for 30 ms while the thread adds its text after about 10
  // ms, so the text is queued before the round ends.
  script({{std::nullopt,
           {Event{Event::ToolCall{"c1", "note", json::object()}},
            testing::Pause{std::chrono::milliseconds(30)}, done("tool_use")}},
          {std::nullopt, {text("In summary, three."), done()}}});
  std::thread steer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The turn's thread uses the same queue, so a front end has to hold the mutex while it adds a
    // text.
    std::lock_guard lock(queue->mutex);
    queue->texts.push_back("use the other file");
  });
  quietly([&] { ASSERT_TRUE(engine_->run_turn_json(session_)); });
  // Joined before the requests are examined, and before the queue handle that the thread captured
  // by reference goes away.
  steer.join();
  const auto all = seen();
  const auto& round2 = all.back().messages;
  EXPECT_EQ(continuation::block_text(round2.back()), "use the other file");
  // The tool result comes directly before the steering text: the call must be answered first, or
  // the user message would separate it from its result.
  EXPECT_TRUE(round2[round2.size() - 2].content[0].is<provider::ContentBlock::ToolResult>());
}

TEST_F(ControlsTest, CappedTurnPassesTheCapToEveryRequest) {
  // Three requests in one turn: the first fails before any event and is retried, the second calls
  // the tool, the third gives the answer.
  script({{Error::provider("503"), {}},
          {std::nullopt, {Event{Event::ToolCall{"c1", "note", json::object()}}, done()}},
          {std::nullopt, {text("In summary, done."), done()}}});
  // Returning true lets the retry go ahead at once, without real waiting.
  engine_->set_retry_sleep([](std::chrono::milliseconds, std::stop_token) { return true; });
  quietly([&] { ASSERT_TRUE(engine_->run_turn_capped(session_, 77)); });
  const auto all = seen();
  ASSERT_EQ(all.size(), 3u);
  // No usage event is scripted, so the spent count stays 0 and each request gets 77 - 0 = 77.
  for (const auto& s : all) EXPECT_EQ(s.max_tokens, 77u);
  // Retries and tool rounds belong to the turn; together they count as one.
  EXPECT_EQ(engine_->turns_completed(), 1u);
  EXPECT_TRUE(engine_->last_turn_ms().has_value());
}

// The cap bounds the turn's whole reply: each request may generate only what the rounds before it
// left, and a round that spends the rest is the last one, its calls not run.
TEST_F(ControlsTest, CappedTurnSpendsOneLimitOverAllItsRounds) {
  // The second usage number is the output tokens, the one that is charged against the limit.
  const auto usage = [](std::uint64_t out) { return Step{Event{Event::Usage{4, out, 0, 0, 0}}}; };
  // The id doubles as the tool's output, so the calls of the different rounds return different
  // results.
  const auto call = [](const char* id) {
    return Step{Event{Event::ToolCall{id, "note", json{{"out", id}}}}};
  };
  // With a limit of 5, the requests may generate 5, then 5 - 2 = 3, then 5 - 4 = 1. The third
  // round brings the total to 5, which reaches the limit, so the fourth round stays in the script.
  script({{std::nullopt, {text("ab"), call("c1"), usage(2), done("tool_use")}},
          {std::nullopt, {text("cd"), call("c2"), usage(2), done("tool_use")}},
          {std::nullopt, {text("e"), call("c3"), usage(1), done("max_tokens")}},
          {std::nullopt, {text("never asked for"), done()}}});
  quietly([&] { ASSERT_TRUE(engine_->run_turn_capped(session_, 5)); });
  const auto all = seen();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].max_tokens, 5u);
  EXPECT_EQ(all[1].max_tokens, 3u);
  EXPECT_EQ(all[2].max_tokens, 1u);
  // The third round's call got a result without running, so the conversation stays whole.
  const auto& last = session_.messages().back();
  // A single block, because earlier results went into messages of their own and c3 was the third
  // round's one call.
  ASSERT_EQ(last.content.size(), 1u);
  const auto* result = last.content[0].get_if<provider::ContentBlock::ToolResult>();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->tool_use_id, "c3");
  EXPECT_EQ(result->content, kInterruptedResult);

  // Without a report of the tokens the limit cannot be spent: every request gets all of it.
  script({{std::nullopt, {call("c4"), done("tool_use")}}, {std::nullopt, {text("ok"), done()}}});
  // The round that the first turn never asked for is still queued ahead of the two new ones, so it
  // answers this turn's first request.
  quietly([&] { ASSERT_TRUE(engine_->run_turn_capped(session_, 5)); });
  const auto later = seen();
  ASSERT_GE(later.size(), 5u);
  // Requests 0 to 2 belong to the first turn. The count of spent tokens starts at 0 again with a
  // new turn, so the 5 tokens used there don't lower these limits.
  for (std::size_t i = 3; i < later.size(); ++i) EXPECT_EQ(later[i].max_tokens, 5u) << i;
}

TEST_F(ControlsTest, FullScreenFrontEndEvents) {
  auto [tx, rx] = rt::unbounded_channel<repl::EngineEvent>();
  engine_->set_ui_sender(tx);
  // The first delta is nothing but an internal marker. The tool output is 70 + 2 + 11 = 83 bytes:
  // the x's, the line break and "second line".
  script(
      {{std::nullopt,
        {text("<|tool|>"), text("hello"), Event{Event::ThinkingDelta{"abcd"}},
         Event{Event::Usage{1, 2, 3, 4, 5}},
         Event{Event::ToolCall{"c1", "note", {{"out", std::string(70, 'x') + "\r\nsecond line"}}}},
         done("tool_use")}},
       {std::nullopt, {text("In summary, fine."), done()}}});
  EXPECT_EQ(quietly([&] { ASSERT_TRUE(engine_->run_turn(session_)); }), "");  // nothing printed
  std::vector<std::string> kinds;
  bool saw_preview = false;
  // The channel is unbounded and the turn is over, so all its events are waiting and the loop ends
  // when none is left. Event types without a branch below are passed over.
  while (auto e = rx.try_recv()) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, repl::EngineEvent::TextDelta>) {
            kinds.push_back("delta:" + v.text);
          } else if constexpr (std::is_same_v<T, repl::EngineEvent::ThinkingDelta>) {
            // The front end learns the size of the thinking text, here 4 bytes for "abcd", and not
            // its content.
            kinds.push_back("thinking:" + std::to_string(v.bytes));
          } else if constexpr (std::is_same_v<T, repl::EngineEvent::UsageReport>) {
            kinds.push_back("usage:" + std::to_string(v.reasoning));
          } else if constexpr (std::is_same_v<T, repl::EngineEvent::ToolFinished>) {
            kinds.push_back("result");
            // The detail is the first line cut from 70 to 60 characters, while the output field
            // carries the full 83 bytes.
            saw_preview = v.detail == std::string(60, 'x') && v.output.size() == 83;
          } else if constexpr (std::is_same_v<T, repl::EngineEvent::Complete>) {
            kinds.push_back("complete");
          }
        },
        e->value);
  }
  // The marker-only delta leaves no entry. "complete" marks the end of a streamed answer rather
  // than of the turn, so it comes before the tool's result and appears once per round.
  EXPECT_EQ(kinds, (std::vector<std::string>{"delta:hello", "thinking:4", "usage:5", "complete",
                                             "result", "delta:In summary, fine.", "complete"}));
  EXPECT_TRUE(saw_preview);
}

TEST_F(ControlsTest, LineModeIndentsOnlyTheFirstPiece) {
  script({{std::nullopt, {text("one\ntwo"), text(" three. In summary."), done()}}});
  const std::string out = quietly([&] { ASSERT_TRUE(engine_->run_turn(session_)); });
  // The two-space indent belongs to the start of the answer; neither the line after the break nor
  // the second delta gets one. The line feed is written with a carriage return before it.
  EXPECT_NE(out.find("  one\r\ntwo three. In summary."), std::string::npos) << out;
}

TEST_F(ControlsTest, NeedsToolAnswerWithoutCallBecomesTheNotice) {
  // Asking for a file to be created is what marks the turn as needing a tool. The message joins
  // the one from SetUp, so the session now holds two.
  session_.push_user("please create a file notes.md");
  make_engine(permissions::PermissionMode::AcceptEdits, "mlx");  // a local provider
  script({{std::nullopt, {text("Done, I created it."), done()}},
          {std::nullopt, {Event{Event::ToolCall{"c1", "note", json::object()}}, done()}},
          {std::nullopt, {text("In summary, created."), done()}}});
  std::string out = quietly([&] { ASSERT_TRUE(engine_->run_turn_json(session_)); });
  const std::string notice = "No tool call was executed, so no requested file change was made.";
  // The claim of success must not reach the output at all, which requires the text to be held back
  // until the round is known to have no call.
  EXPECT_EQ(out.find("Done, I created it."), std::string::npos);
  EXPECT_NE(out.find(json({{"type", "text"}, {"content", notice}}).dump()), std::string::npos);
  EXPECT_EQ(provider::route_log::drain(), std::vector<std::string>{"truth guard: " + notice});
  const auto all = seen();
  ASSERT_EQ(all.size(), 3u);
  // The first request of the turn forced a call of the one tool offered (it is in no capability
  // family); the choice is back to auto afterwards.
  EXPECT_EQ(all[0].tool_choice, provider::ToolChoice{provider::ToolChoice::Tool{"note"}});
  EXPECT_EQ(all[1].tool_choice, provider::ToolChoice{});
  EXPECT_EQ(provider::tool_choice::get(), provider::ToolChoice{});
  // Messages 0 and 1 are the user's two; message 2 is the assistant's turn, so the model also sees
  // the notice in place of its own false claim.
  EXPECT_EQ(continuation::block_text(all[1].messages[2]), notice);
}

TEST_F(ControlsTest, EventLogRecords) {
  testkit::TempDir dir;
  auto sink = log::EventSink::open_file(dir.path() / "log.jsonl");
  ASSERT_TRUE(sink);
  engine_->set_log_sink(*sink);
  script(
      {{std::nullopt, {Event{Event::ToolCall{"c1", "note", {{"out", "n"}}}}, done()}},
       {std::nullopt, {text("In summary, noted."), Event{Event::Usage{3, 4, 0, 0, 1}}, done()}}});
  quietly([&] { ASSERT_TRUE(engine_->run_turn_json(session_)); });
  // The engine and the test still hold the sink, so the records have to be in the file without the
  // sink being closed.
  std::ifstream in((*sink)->path());
  std::vector<std::string> kinds;
  std::uint64_t seq = 1;
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line);
    // Numbers start at 1 and rise by one per line, so a lost or reordered record shows up here.
    EXPECT_EQ(j["seq"], seq++);
    kinds.push_back(j["kind"]);
    if (j["kind"] == "tool_result") {
      EXPECT_EQ(j["tool_output"], "n");
    }
  }
  // Two scripted rounds finish, but the log gets one "done", at the end of the turn.
  EXPECT_EQ(kinds, (std::vector<std::string>{"tool_call", "tool_result", "text", "usage", "done"}));
}

TEST_F(ControlsTest, CommittedTextReachesOrchestratorClientsAndTheTurnRefreshesIgnoreRules) {
  namespace orch = repl::commands::orchestrator;
  std::vector<std::string> got;
  orch::add_client([&](std::string_view line) {
    got.emplace_back(line);
    return true;
  });
  // Returning false reports a failed delivery, for which the client is removed from the list.
  orch::add_client([](std::string_view) { return false; });
  orch::ACTIVE.store(true);  // the flag alone: no listener on the machine's port
  script({{std::nullopt, {text("In summary, hi.\n\n"), done()}}});
  quietly([&] { ASSERT_TRUE(engine_->run_turn_json(session_)); });
  // The flag is process-wide; left on, it would make later tests send their text to the clients as
  // well.
  orch::ACTIVE.store(false);
  // The text arrives as one line: its two trailing line feeds are reduced to one.
  EXPECT_EQ(got, std::vector<std::string>{"In summary, hi.\n"});
  EXPECT_EQ(orch::client_count(), 1u);  // the failing client was dropped
  // The turn points the ignore rules at the engine's working directory.
  EXPECT_EQ(context::current_root(), std::filesystem::path("/"));
}

TEST_F(ControlsTest, UsageSnapshot) {
  EXPECT_EQ(engine_->usage_snapshot().usage, UsageRecord{});
  EXPECT_FALSE(engine_->usage_snapshot().updated_at);
  // Gives the scripted provider's model a context window of 32768, the number expected in the
  // snapshot below.
  model_catalog::install({model_catalog::ModelEntry("", "scripted-model", "test", std::nullopt,
                                                    32768, 0, true, false, false, false, false)});
  script({{std::nullopt, {Event{Event::Usage{10, 2, 7, 1, 3}}, text("In summary, a."), done()}},
          {std::nullopt, {Event{Event::Usage{11, 3, 0, 0, 0}}, text("In summary, b."), done()}}});
  quietly([&] { ASSERT_TRUE(engine_->run_turn(session_)); });
  // The snapshot puts the model's window third, between the output count and the cache numbers, so
  // the event's 10, 2, 7, 1, 3 becomes 10, 2, 32768, 7, 1, 3.
  EXPECT_EQ(engine_->usage_snapshot().usage, (UsageRecord{10, 2, 32768, 7, 1, 3}));
  EXPECT_TRUE(engine_->usage().had_cache_hits());
  EXPECT_EQ(session_.last_input_tokens, 10u);
  session_.push_user("again");
  // Wrapped in quietly because the first turn had cache hits, so the change of model prints its
  // warning.
  quietly([&] { engine_->set_model("not-in-catalogue"); });
  quietly([&] { ASSERT_TRUE(engine_->run_turn(session_)); });
  // A new report replaces the earlier one: the input is 11, not 10 + 11. A model without a
  // catalogue entry has a window of 0.
  EXPECT_EQ(engine_->usage_snapshot().usage, (UsageRecord{11, 3, 0, 0, 0, 0}));
  EXPECT_FALSE(engine_->usage().had_cache_hits());
  // The catalogue is shared by the process, so the entry is taken out for the tests that follow.
  model_catalog::install({});
}

TEST_F(ControlsTest, SideQuery) {
  // One round per query below: blank text, text mixed with thinking, an error in mid-stream, and a
  // request that fails outright.
  script({{std::nullopt, {text("  "), text("\n"), done()}},
          {std::nullopt,
           {text(" Recap: "), Event{Event::ThinkingDelta{"x"}}, text("all good "), done()}},
          {std::nullopt, {text("cut"), Error::provider("stream broke")}},
          {Error::provider("refused"), {}}});
  const std::vector<provider::ApiMessage> msgs = {provider::ApiMessage::user_text("recap")};
  auto blank = engine_->query_model(msgs);
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->has_value());
  // The pieces are joined with their outer blanks kept, and the thinking text is left out.
  // Blankness decides only whether there is an answer.
  EXPECT_EQ(engine_->query_model(msgs).value(), " Recap: all good ");
  // The text that came before the error, "cut", is dropped: the caller gets the error alone.
  EXPECT_EQ(engine_->query_model(msgs).error().display(), "provider error: stream broke");
  EXPECT_EQ(engine_->query_model(msgs).error().display(), "provider error: refused");
  const auto all = seen();
  EXPECT_EQ(all[0].system, "");
  EXPECT_TRUE(all[0].tool_names.empty());
  EXPECT_FALSE(all[0].session_id);
  // The session keeps its one message, since a side query is no part of the conversation.
  EXPECT_EQ(session_.messages().size(), 1u);
}

TEST(SessionReaders, ContextPressureAndLastUserText) {
  session::Session s("x", "/");
  s.push_user(std::string(401, 'a'));
  // Before the provider has reported a count, the pressure is estimated from the text: 401
  // characters at four to a token, rounded down, give 100.
  EXPECT_EQ(helpers::context_pressure(s), 100u);
  s.last_input_tokens = 9;
  // A reported count replaces the estimate, even when it is much smaller.
  EXPECT_EQ(helpers::context_pressure(s), 9u);
  s.push_assistant("", std::vector<session::ToolCallRecord>{{"c", "read", json::object()}});
  s.push_tool_results(std::vector<session::ToolResultRecord>{{"c", "out", false}});
  // This reader goes back past the message of tool results to the text the user typed; the truth
  // guard's reader below does not, so the two can't be exchanged.
  EXPECT_EQ(helpers::last_user_text(s), std::string(401, 'a'));
  EXPECT_EQ(truth_guard::last_user_text(s), "");  // the newest user message holds only results
}

TEST(TruthGuard, NeedsToolAndFailureLimit) {
  struct Case {
    const char* request;
    bool want;
  };
  for (const Case& c :
       {Case{"create a file named a.md", true}, Case{"write the report to disk", false},
        Case{"edit a FILE", true}, Case{"update the profile", false},
        Case{"write my profile", true}, Case{"make an empty notes .txt", true}}) {
    // Case makes no difference, as "FILE" shows. The two "profile" rows differ in the words around
    // it, so changing the matching can shift either of them.
    EXPECT_EQ(truth_guard::needs_tool(c.request), c.want) << c.request;
  }
  struct Env {
    const char* value;
    std::uint64_t want;
  };
  // The whole value must be a number that fits: a trailing space, a minus sign, an empty value or
  // 23 digits give the default of 15. A plus sign is accepted, and 0 is raised to 1.
  for (const Env& e : {Env{"+7", 7}, Env{"0", 1}, Env{"7 ", 15}, Env{"-2", 15}, Env{"", 15},
                       Env{"99999999999999999999999", 15}}) {
    // The function reads the environment at each call, so setting the variable between rows takes
    // effect.
    setenv("VESK_MAX_CONSECUTIVE_TOOL_FAILURES", e.value, 1);
    EXPECT_EQ(truth_guard::max_consecutive_tool_failures(), e.want) << e.value;
  }
  unsetenv("VESK_MAX_CONSECUTIVE_TOOL_FAILURES");
}

TEST(OutputLimit, CutsAtACharacterBoundary) {
  // Exactly 8192 bytes is still within the limit and comes back without a note.
  EXPECT_EQ(output_limit::truncate_output(std::string(8192, 'a')), std::string(8192, 'a'));
  std::string s = std::string(8191, 'a') + "é" + "tail";  // é straddles the limit
  const std::string out = output_limit::truncate_output(s);
  // In UTF-8 the é takes two bytes, of which just the first would fit, so the cut moves back to
  // 8191. The note gives the size before the cut: 8191 + 2 + 4 = 8197.
  EXPECT_EQ(out, std::string(8191, 'a') + "\n[truncated — 8197 bytes total]");
}

TEST(FinishFooter, Durations) {
  using std::chrono::seconds;
  EXPECT_EQ(finish::duration_text(seconds(75)), "1m 15s");
  // Zero seconds are left out after whole minutes, but a duration of zero still prints "0s" rather
  // than nothing.
  EXPECT_EQ(finish::duration_text(seconds(120)), "2m");
  EXPECT_EQ(finish::duration_text(seconds(59)), "59s");
  EXPECT_EQ(finish::duration_text(seconds(0)), "0s");
}

TEST(Markers, StripAndRawSafe) {
  // The role word after the opening turn marker goes with it: "user" disappears and the "c" behind
  // it stays.
  EXPECT_EQ(emit::strip_internal_markers("a<turn|>b<|tool|><|turn>userc"), "abc");
  EXPECT_EQ(emit::strip_internal_markers("<|tool|>"), "");
  // A terminal in raw mode doesn't return to the first column on a line feed alone, hence the
  // added carriage return.
  EXPECT_EQ(emit::raw_safe("a\nb"), "a\r\nb");
}

TEST(SameResult, KeyIsTheFirstFiftyCharacters) {
  session::Session s("x", "/");
  TurnState st;
  // The three results differ in their 51st character, beyond the key, so they count as the same
  // result.
  const std::string base(50, 'z');
  EXPECT_FALSE(same_result::check_and_nudge(base + "1", st, s));
  EXPECT_FALSE(same_result::check_and_nudge(base + "2", st, s));
  EXPECT_FALSE(same_result::check_and_nudge(base + "3", st, s));  // third in a row: nudged
  // The return value is false with or without a nudge; the message added to the empty session is
  // what shows that one was given.
  EXPECT_EQ(s.messages().size(), 1u);
  EXPECT_FALSE(same_result::check_and_nudge("", st, s));
  // An empty result is stored under a visible placeholder, while a single space below is kept as
  // its own key.
  EXPECT_EQ(st.last_result_key, "[empty]");
  EXPECT_FALSE(same_result::check_and_nudge(" ", st, s));  // two empty results joined
  EXPECT_EQ(st.last_result_key, " ");
}

}  // namespace
}  // namespace vesk::engine
