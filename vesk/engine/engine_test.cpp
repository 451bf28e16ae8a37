// Turns of the engine driven by a scripted provider: JSON-mode output, interrupt, retry of the
// request, the round limit, the guards, the continuation rule and the time limit.
#include "vesk/engine/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "vesk/console/interrupt.h"
#include "vesk/engine/guards.h"
#include "vesk/engine/scripted_provider.h"
#include "vesk/provider/sampling.h"

namespace vesk::engine {
namespace {

using nlohmann::json;
using provider::Event;
using testing::OnStream;
using testing::Pause;
using testing::ScriptedProvider;
using testing::ScriptedRound;
using testing::Stall;
using testing::Step;

// Echoes its "text" argument.
class EchoTool : public tool::Tool {
 public:
  std::string_view name() const override { return "echo"; }
  std::string_view description() const override { return "Echo the text back."; }
  json input_schema() const override {
    return {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}};
  }
  tool::ToolOutput call(json input, const std::filesystem::path&, std::stop_token) const override {
    return tool::ToolOutput::ok("echo: " + input.value("text", std::string()));
  }
};

// Answers {"ok": true} with the given output, else fails with it.
class ReplyTool : public tool::Tool {
 public:
  std::string_view name() const override { return "reply"; }
  std::string_view description() const override { return "Answer as told."; }
  json input_schema() const override { return {{"type", "object"}}; }
  tool::ToolOutput call(json input, const std::filesystem::path&, std::stop_token) const override {
    // A missing "out" becomes an empty string. The conditional yields a temporary json, and
    // binding it to the const reference keeps it alive until the call returns.
    const json& o = input.contains("out") ? input["out"] : json("");
    // A string is used bare and any other value is dumped, so {"out", 2} answers with the text 2.
    const std::string out = o.is_string() ? o.get<std::string>() : o.dump();
    return input.value("ok", true) ? tool::ToolOutput::ok(out) : tool::ToolOutput::err(out);
  }
};

// Raises the interrupt while it runs, as a key pressed during a tool call does; `fails` makes
// its result an error, as a permission question answered by the interrupt gives.
class PressTool : public tool::Tool {
 public:
  explicit PressTool(bool fails = false) : fails_(fails) {}
  std::string_view name() const override { return "press"; }
  std::string_view description() const override { return "Press the interrupt."; }
  json input_schema() const override { return {{"type", "object"}}; }
  tool::ToolOutput call(json, const std::filesystem::path&, std::stop_token) const override {
    // The request is raised inside the call, which still returns a result, so the turn has a
    // finished call to keep when the interrupt is noticed.
    repl::input::request_interrupt();
    return fails_ ? tool::ToolOutput::err("tool call declined by user")
                  : tool::ToolOutput::ok("pressed");
  }

 private:
  bool fails_;
};

Step text(std::string t) { return Event{Event::TextDelta{std::move(t)}}; }
Step done(std::string reason = "end_turn") { return Event{Event::Done{std::move(reason)}}; }
Step call(std::string id, std::string name, json input) {
  return Event{Event::ToolCall{std::move(id), std::move(name), std::move(input)}};
}
// The first member of a round is the error with which the request itself fails; nullopt lets the
// stream open and play its steps. The call goes to ReplyTool, so `input` decides both the output
// and whether it succeeds.
ScriptedRound tool_round(std::string id, json input) {
  return {std::nullopt, {call(std::move(id), "reply", std::move(input)), done("tool_use")}};
}
ScriptedRound text_round(std::string t) { return {std::nullopt, {text(std::move(t)), done()}}; }

// Splits at newlines without adding an empty last element: "a\nb\n" gives two lines and an empty
// string gives none. When no newline is left, nl - pos is a huge count, which substr() cuts to the
// rest of the text.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto nl = s.find('\n', pos);
    out.push_back(s.substr(pos, nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

// Counts exact matches of a user message's joined text, whereas continuation_nudge_count()
// compares only a prefix.
std::size_t count_user_texts(const session::Session& s, std::string_view text) {
  std::size_t n = 0;
  for (const auto& m : s.messages()) {
    if (m.role == "user" && continuation::block_text(m) == text) ++n;
  }
  return n;
}

// Each test queues rounds in script_, runs a turn and then checks the printed lines, the session
// and the requests the provider recorded. script_ is shared with the provider inside the engine,
// so a test can add rounds or read requests after the engine has been built. Tests with a table of
// cases call SetUp() and TearDown() themselves to get a new engine for each case.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The retry tests read their notices back with drain(), so the log is emptied here to keep the
    // lines of one test out of the next.
    provider::route_log::set_tui_active(true);
    (void)provider::route_log::drain();
    // The interrupt request lives outside the engine, so a new engine alone would not get rid of
    // one left by an earlier test.
    repl::input::clear_interrupt();
    std::vector<std::unique_ptr<tool::Tool>> tools;
    // The order of registration, echo before reply, matches the tool names that
    // JsonTurnPrintsTheEventLinesWithSortedKeys expects in the request.
    tools.push_back(std::make_unique<EchoTool>());
    tools.push_back(std::make_unique<ReplyTool>());
    engine_ = std::make_unique<Engine>(
        std::make_unique<ScriptedProvider>(script_), tool::Registry(std::move(tools)),
        permissions::PermissionRules{}, std::filesystem::path("/"), config::IdentityConfig{});
    // Replaces the real wait between retries: the delay is recorded and the hook returns at once,
    // so the tests can check 500 ms, 1 s and 2 s without spending that time.
    engine_->set_retry_sleep([this](std::chrono::milliseconds d, std::stop_token) {
      sleeps_.push_back(d);
      return true;
    });
    // Message counts in the tests include this first message. Its text matches no rule of the
    // truth guard's policy, so needs_tool() is false for it.
    session_.push_user("look at the notes");
  }
  // The limit that a LoopGuards case puts in the environment is removed here; left in place, it
  // would apply to the later cases and tests of the process too.
  void TearDown() override {
    engine_.reset();
    provider::route_log::set_tui_active(false);
    unsetenv("VESK_MAX_CONSECUTIVE_TOOL_FAILURES");
  }

  // Appends to the queue, so rounds that an earlier turn left unplayed stay ahead of the new ones.
  // The lock is needed because the provider uses the same shared state.
  void script(std::vector<ScriptedRound> rounds) {
    std::lock_guard lock(script_->mutex);
    for (auto& r : rounds) script_->rounds.push_back(std::move(r));
  }
  // Counts requests since script_ was created, failed ones included, not those of the last turn.
  // Tests with several turns therefore compare against a running total.
  std::size_t requests() {
    std::lock_guard lock(script_->mutex);
    return script_->seen.size();
  }
  // Runs a JSON-mode turn and returns its standard output.
  std::string run_json(Result<void>* result = nullptr) {
    ::testing::internal::CaptureStdout();
    // Capture begins just before the turn and ends right after it, so the returned text holds the
    // engine's lines and none of the test framework's.
    Result<void> r = engine_->run_turn_json(session_);
    std::string out = ::testing::internal::GetCapturedStdout();
    if (result) *result = std::move(r);
    return out;
  }

  // A turn whose one call raises the interrupt while it runs (failing when `fails`): it ends
  // interrupted after that round, with no second request.
  void run_press_turn(bool fails) {
    // Builds a second engine whose only tool is "press". It shares script_ with the first, so
    // script() and requests() keep working, but it has no recording sleep hook.
    std::vector<std::unique_ptr<tool::Tool>> tools;
    tools.push_back(std::make_unique<PressTool>(fails));
    engine_ = std::make_unique<Engine>(
        std::make_unique<ScriptedProvider>(script_), tool::Registry(std::move(tools)),
        permissions::PermissionRules{}, std::filesystem::path("/"), config::IdentityConfig{});
    // The second round is there to be left alone: if the interrupt were missed, the engine would
    // ask for it and requests() would be 2.
    script({{std::nullopt, {call("p1", "press", json::object()), done("tool_use")}},
            text_round("must not be asked for")});
    Result<void> r;
    const auto lines = lines_of(run_json(&r));
    // An interrupted turn counts as a success, not an error. A failed ASSERT leaves only this
    // helper, so the calling test goes on to its own checks.
    ASSERT_TRUE(r);
    EXPECT_EQ(requests(), 1u);
    EXPECT_TRUE(engine_->interrupted());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), R"({"type":"interrupted"})");
  }

  // Tests with several cases replace this object after TearDown() has dropped the engine that
  // holds the old one, which empties the queue and sets the request count back to zero.
  std::shared_ptr<ScriptedProvider::Shared> script_ = std::make_shared<ScriptedProvider::Shared>();
  std::unique_ptr<Engine> engine_;
  session::Session session_{"s-1", "/"};
  // One entry for each wait before a retry, in order; empty means that nothing was retried.
  std::vector<std::chrono::milliseconds> sleeps_;
};

TEST_F(EngineTest, JsonTurnPrintsTheEventLinesWithSortedKeys) {
  // The closing text says "In summary" because should_continue() takes that phrase as the end of
  // an answer. Without it the turn would get a continuation nudge and ask for another round.
  script({{std::nullopt,
           {call("t1", "echo", {{"text", "hi"}}), Event{Event::Usage{12, 3, 0, 0, 0}},
            done("tool_use")}},
          text_round("In summary, the tool said hi.")});
  Result<void> r;
  const std::string out = run_json(&r);
  ASSERT_TRUE(r) << r.error().display();
  // The arguments are printed as JSON text inside a string, hence the escaped quotes. The usage
  // line comes before the result because the usage event arrives in the same stream as the call,
  // and the result follows once that stream is done.
  EXPECT_EQ(
      lines_of(out),
      (std::vector<std::string>{
          R"({"tool_input":"{\"text\":\"hi\"}","tool_name":"echo","type":"tool_call"})",
          R"({"tokens_in":12,"tokens_out":3,"type":"usage"})",
          R"({"is_error":false,"tool_name":"echo","tool_output":"echo: hi","type":"tool_result"})",
          R"({"content":"In summary, the tool said hi.","type":"text"})", R"({"type":"done"})"}));
  // user, assistant(tool_use), user(tool_result), assistant(text)
  ASSERT_EQ(session_.messages().size(), 4u);
  const auto* res = session_.messages()[2].content[0].get_if<provider::ContentBlock::ToolResult>();
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->tool_use_id, "t1");
  EXPECT_EQ(res->content, "echo: hi");
  // A success leaves the flag unset in the session, although the printed tool_result line says
  // false.
  EXPECT_FALSE(res->is_error.has_value());
  EXPECT_EQ(engine_->turns_completed(), 1u);
  // The request carried the offer and the session id.
  std::lock_guard lock(script_->mutex);
  // The recorded requests are shared with the provider, so they are read under the lock.
  EXPECT_EQ(script_->seen[0].tool_names, (std::vector<std::string>{"echo", "reply"}));
  EXPECT_EQ(script_->seen[0].session_id, "s-1");
}

TEST_F(EngineTest, UnknownToolAndMarkersInJsonMode) {
  // The round ends with the default reason "end_turn", yet its call still gets a result: the
  // presence of the call decides, not the stop reason.
  script({{std::nullopt, {text("a<turn|>b"), call("t1", "nope", json::object()), done()}},
          text_round("In summary, done.")});
  const auto lines = lines_of(run_json());
  ASSERT_GE(lines.size(), 3u);
  // The printed lines are the text, the call and the result, in that order. The marker is removed
  // from the printed text only.
  EXPECT_EQ(lines[0], R"({"content":"ab","type":"text"})");
  EXPECT_EQ(
      lines[2],
      R"({"is_error":true,"tool_name":"nope","tool_output":"unknown tool 'nope'","type":"tool_result"})");
  // The committed text keeps the marker exactly as streamed.
  EXPECT_EQ(continuation::block_text(session_.messages()[1]), "a<turn|>b");
}

TEST_F(EngineTest, InterruptDuringSilentStreamEndsRoundAndAnswersEveryCall) {
  // Both calls arrive and then the stream goes silent without a Done event, so only the interrupt
  // can end the round.
  script({{std::nullopt,
           {call("t1", "echo", {{"text", "x"}}), call("t2", "echo", json::object()), Stall{}}}});
  // Written by the presser thread and read by the test thread, hence atomic.
  std::atomic<std::chrono::steady_clock::time_point> requested{};
  std::thread presser([&] {
    // The delay gives the engine time to open the stream and take both calls, so that the request
    // hits a stream that is already waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // The time is stored before the request is raised, so the measured delay covers the whole
    // reaction.
    requested.store(std::chrono::steady_clock::now());
    repl::input::request_interrupt();
  });
  Result<void> r;
  const std::string out = run_json(&r);
  const auto ended = std::chrono::steady_clock::now();
  // The join comes before the first ASSERT: an early return with the thread still joinable would
  // end the process through std::terminate. It also makes sure that `requested` has been set.
  presser.join();
  ASSERT_TRUE(r);
  EXPECT_LE(ended - requested.load(), std::chrono::milliseconds(80));
  const auto lines = lines_of(out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"({"type":"interrupted"})");
  // An interrupted turn closes with the "interrupted" line in place of the "done" line, never with
  // both.
  EXPECT_EQ(out.find("done"), std::string::npos);
  EXPECT_TRUE(engine_->interrupted());

  // The assistant message keeps both calls, and the next message answers both.
  ASSERT_EQ(session_.messages().size(), 3u);
  const auto& results = session_.messages()[2];
  EXPECT_EQ(results.role, "user");
  ASSERT_EQ(results.content.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto* tr = results.content[i].get_if<provider::ContentBlock::ToolResult>();
    ASSERT_NE(tr, nullptr);
    EXPECT_EQ(tr->tool_use_id, i == 0 ? "t1" : "t2");
    // An echo that had run would have answered "echo: x", so this text shows that the engine
    // filled in the result itself. Both entries are marked as errors and follow the order of the
    // calls.
    EXPECT_EQ(tr->content, "interrupted");
    EXPECT_EQ(tr->is_error, true);
  }
}

// An interrupt aborts the stream task, so the stream can close before any tick has seen the
// request: the round is still an interrupted one, and no nudge to go on joins the conversation.
// (The pause lets the engine take the text first: a delta that arrives after the request is
// dropped, as it is not shown either.)
TEST_F(EngineTest, InterruptThatClosesTheStreamEndsTheTurnWithoutANudge) {
  // Whether the end of the stream or the interrupt is noticed first depends on timing, so the turn
  // is repeated five times in one session.
  for (int i = 0; i < 5; ++i) {
    session_.push_user("again " + std::to_string(i));
    // "partial " would qualify for a continuation: it is not empty, has no closing phrase and asks
    // no question. Only the interrupt keeps the nudge away.
    script({{std::nullopt, {text("partial "), Pause{std::chrono::milliseconds(20)}, OnStream{[] {
                              repl::input::request_interrupt();
                            }}}},
            text_round("must not be asked for")});
    Result<void> r;
    const auto lines = lines_of(run_json(&r));
    ASSERT_TRUE(r);
    EXPECT_TRUE(engine_->interrupted()) << i;
    EXPECT_EQ(lines.back(), R"({"type":"interrupted"})") << i;
    // The count runs over all passes, so each pass may add exactly one request.
    EXPECT_EQ(requests(), static_cast<std::size_t>(i + 1));
    // Text taken before the interrupt is kept as the last message of the session.
    EXPECT_EQ(continuation::block_text(session_.messages().back()), "partial ");
    EXPECT_EQ(count_user_texts(session_, kContinuationNudge), 0u) << i;
    std::lock_guard lock(script_->mutex);
    // Drops the round that was not asked for; otherwise the next pass would find it ahead of its
    // own.
    script_->rounds.clear();
  }
  // Searches the whole session once more, this time by the prefix that the engine's own limit
  // uses.
  EXPECT_EQ(continuation::continuation_nudge_count(session_), 0u);
}

TEST_F(EngineTest, InterruptRequestedBeforeTheStreamIsDiscarded) {
  // Raised before the turn starts, so it does not belong to this turn. A request raised while a
  // tool runs, as in run_press_turn(), does end the turn.
  repl::input::request_interrupt();
  script({text_round("In summary, all good.")});
  const auto lines = lines_of(run_json());
  EXPECT_EQ(lines.back(), R"({"type":"done"})");
  EXPECT_FALSE(engine_->interrupted());
}

TEST_F(EngineTest, InterruptRaisedWhileToolsRunEndsTheTurnAtTheNextRoundStart) {
  run_press_turn(false);
  // The finished call keeps its own result; nothing was marked interrupted.
  ASSERT_EQ(session_.messages().size(), 3u);
  const auto* tr = session_.messages()[2].content[0].get_if<provider::ContentBlock::ToolResult>();
  ASSERT_NE(tr, nullptr);
  EXPECT_EQ(tr->content, "pressed");
  EXPECT_FALSE(tr->is_error);
  // The next turn starts clean.
  session_.push_user("again");
  script({text_round("In summary, all good.")});
  // The interrupt of the previous turn must not carry over: this one ends with "done" in the same
  // engine and session.
  EXPECT_EQ(lines_of(run_json()).back(), R"({"type":"done"})");
  EXPECT_FALSE(engine_->interrupted());
}

// A call that failed because of the interrupt (a question it answered) is no failure to nudge
// the model about: the turn ends with the result and nothing else.
TEST_F(EngineTest, InterruptThatFailsACallAddsNoFailureNudge) {
  run_press_turn(true);
  ASSERT_EQ(session_.messages().size(), 3u);
  const auto* tr = session_.messages()[2].content[0].get_if<provider::ContentBlock::ToolResult>();
  ASSERT_NE(tr, nullptr);
  EXPECT_EQ(tr->content, "tool call declined by user");
  // A failed round normally adds this nudge, as the failure cases in LoopGuards show, so a count
  // of zero comes from the interrupt.
  EXPECT_EQ(count_user_texts(session_, kFailureNudge), 0u);
}

TEST_F(EngineTest, RetryOfTheStreamCall) {
  // Here the request itself fails, before there is a stream. A 503 status and the lower-case word
  // "overloaded" both lead to a retry.
  script({{Error::provider("HTTP 503 Service Unavailable"), {}},
          {Error::provider("overloaded"), {}},
          text_round("In summary, fine.")});
  Result<void> r;
  run_json(&r);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(provider::route_log::drain(),
            (std::vector<std::string>{"retrying in 500ms (1/3)...", "retrying in 1s (2/3)..."}));
  // The delay doubles with each retry, and the notices name the same values. The third retry is
  // not needed here, so no 2 s entry appears.
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500),
                                                             std::chrono::milliseconds(1000)}));
  EXPECT_EQ(requests(), 3u);
}

// The real clients deliver an error status as the first item of the stream, not as a failure
// of the call: before any event of the answer it is the request's failure and is retried.
TEST_F(EngineTest, RetryOfAnErrorStatusThatArrivesBeforeTheAnswer) {
  const Error overloaded =
      Error::provider("API 529: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\"}}");
  // The errors are now steps of an open stream, but no event of an answer comes before them. The
  // fourth request succeeds after all three retries are used.
  script({{std::nullopt, {overloaded}},
          {std::nullopt, {Error::provider("API 503 Service Unavailable: busy")}},
          {std::nullopt, {Error::provider("MLX 502 Bad Gateway: ")}},
          text_round("In summary, fine.")});
  Result<void> r;
  const auto lines = lines_of(run_json(&r));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(provider::route_log::drain(),
            (std::vector<std::string>{"retrying in 500ms (1/3)...", "retrying in 1s (2/3)...",
                                      "retrying in 2s (3/3)..."}));
  EXPECT_EQ(requests(), 4u);
  EXPECT_EQ(lines.back(), R"({"type":"done"})");
  // Four in a row: the last one ends the turn, annotated as a request's failure.
  script({{std::nullopt, {overloaded}},
          {std::nullopt, {overloaded}},
          {std::nullopt, {overloaded}},
          {std::nullopt, {Error::provider("API 429 Too Many Requests: slow down")}}});
  // Still holds the three delays of the first turn, which would make the count below 6.
  sleeps_.clear();
  run_json(&r);
  ASSERT_FALSE(r);
  // The error reported is that of the last attempt, not the 529 that came before it, and the hint
  // appended fits status 429.
  EXPECT_EQ(r.error().display(),
            "provider error: API 429 Too Many Requests: slow down — rate limited (HTTP 429); wait "
            "and retry");
  EXPECT_EQ(sleeps_.size(), 3u);
  // Four requests in each of the two turns: one first attempt and three retries.
  EXPECT_EQ(requests(), 8u);
}

TEST_F(EngineTest, RetryGivesUpAfterThreeRetries) {
  // The fourth error has its own text, so the test can tell that the last failure is reported and
  // not the first.
  script({{Error::provider("503"), {}},
          {Error::provider("503"), {}},
          {Error::provider("503"), {}},
          {Error::provider("503 again"), {}}});
  Result<void> r;
  const std::string out = run_json(&r);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "provider error: 503 again");
  EXPECT_EQ(sleeps_.size(), 3u);
  // No fourth notice follows: when the retries are used up, the error is returned without another
  // wait.
  EXPECT_EQ(provider::route_log::drain().back(), "retrying in 2s (3/3)...");
  EXPECT_EQ(out, "");  // a failed turn writes no JSON line
}

TEST_F(EngineTest, FailuresThatAreNotRetried) {
  // `want` is the full displayed error, including the hint that the 401 and 429 cases get.
  struct Case {
    const char* name;
    ScriptedRound round;
    std::string want;
  };
  std::vector<Case> cases;
  // These statuses fail at once, since neither a bad key nor a rate limit leads to a retry when
  // the request itself is refused.
  cases.push_back({"auth",
                   {Error::provider("401 Unauthorized: invalid x-api-key"), {}},
                   "provider error: 401 Unauthorized: invalid x-api-key — check API key / auth "
                   "(HTTP 401)"});
  cases.push_back({"rate",
                   {Error::provider("status 429"), {}},
                   "provider error: status 429 — rate limited (HTTP 429); wait and retry"});
  // The match is case-sensitive: "overloaded" is retried in RetryOfTheStreamCall, while the
  // capital form is not.
  cases.push_back(
      {"capital overloaded", {Error::provider("Overloaded"), {}}, "provider error: Overloaded"});
  // The same kind of status that is retried at the start of a stream is final here, because text
  // of the answer has already arrived.
  cases.push_back(
      {"in-stream 529",
       {std::nullopt,
        {text("partial"), Error::provider("Anthropic 529: {\"type\":\"overloaded_error\"}")}},
       "provider error: Anthropic 529: {\"type\":\"overloaded_error\"}"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one engine and one session, so the checks compare with the counts taken
    // before each turn.
    const std::size_t before = requests();
    const std::size_t messages = session_.messages().size();
    script({std::move(c.round)});
    Result<void> r;
    run_json(&r);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.want);
    EXPECT_EQ(requests(), before + 1);
    // Never cleared between cases, so one retry in any of them would make the later checks fail as
    // well.
    EXPECT_TRUE(sleeps_.empty());
    EXPECT_EQ(session_.messages().size(), messages);  // nothing of the failed round is kept
  }
}

TEST_F(EngineTest, RoundLimit) {
  struct Case {
    std::uint64_t max_rounds;
    std::vector<ScriptedRound> rounds;
    bool fails;
    std::size_t requests;
    std::string last_line;
  };
  // Each round answers with its own number, 0, 1, 2, so the same-result guard does not step in
  // before the round limit is reached.
  auto varied = [](int n) {
    std::vector<ScriptedRound> v;
    for (int i = 0; i < n; ++i) v.push_back(tool_round("c" + std::to_string(i), {{"out", i}}));
    return v;
  };
  std::vector<Case> cases;
  // The raw strings use the delimiter j because the expected text contains )" after the round
  // number, which would end a plain raw string. Unlike a failed request, hitting the limit does
  // print an error line.
  cases.push_back(
      {1, varied(1), true, 1, R"j({"content":"agentic loop hit max rounds (1)","type":"error"})j"});
  cases.push_back(
      {3, varied(3), true, 3, R"j({"content":"agentic loop hit max rounds (3)","type":"error"})j"});
  // A discarded empty answer uses up the only round: the turn ends quietly.
  cases.push_back({1, {text_round("")}, false, 1, ""});
  for (auto& c : cases) {
    SCOPED_TRACE(c.max_rounds);
    // The framework has already run SetUp() once, so the first case begins with the opening
    // message twice; the checks below count requests and lines, not messages.
    SetUp();
    engine_->set_max_rounds(c.max_rounds);
    script(std::move(c.rounds));
    Result<void> r;
    const auto lines = lines_of(run_json(&r));
    EXPECT_EQ(!r, c.fails);
    if (!r) {
      EXPECT_EQ(r.error().display(), "provider error: agentic loop hit max rounds (" +
                                         std::to_string(c.max_rounds) + ")");
    }
    EXPECT_EQ(requests(), c.requests);
    // A quiet end prints nothing at all, not even a "done" line, so an empty output is compared as
    // "".
    EXPECT_EQ(lines.empty() ? "" : lines.back(), c.last_line);
    TearDown();
    script_ = std::make_shared<ScriptedProvider::Shared>();
    session_ = session::Session("s-1", "/");
  }
}

TEST_F(EngineTest, SixEmptyAnswersFiveDiscarded) {
  // null_round::check() discards the first five empty answers and lets the sixth stand.
  // should_continue() refuses blank text, so the turn then ends after six requests.
  std::vector<ScriptedRound> rounds(6, text_round(""));
  script(std::move(rounds));
  Result<void> r;
  run_json(&r);
  ASSERT_TRUE(r);
  EXPECT_EQ(requests(), 6u);
}

TEST_F(EngineTest, LoopGuards) {
  // `requests` shows how far the turn got: a guard that stops it leaves the closing round
  // unplayed, otherwise the count is the number of inputs plus one.
  struct Case {
    const char* name;
    std::vector<json> inputs;  // one tool round each, then a closing text round
    const char* limit_env;     // VESK_MAX_CONSECUTIVE_TOOL_FAILURES
    std::size_t requests;
    std::size_t same_result_nudges;
    std::size_t failure_nudges;
    const char* ending;  // the answer text the turn ends with
  };
  const json same = {{"out", "same output"}};
  // "ok": false makes ReplyTool return an error, so each such round counts as a failed one.
  const json bad = {{"out", "boom"}, {"ok", false}};
  const char* closing = "In summary, done.";
  // The same-result count nudges at 3 and ends the turn at 6. In the third case it runs 1, 2, then
  // 1 for "other", then 1, 2, and never reaches 3. With a failure limit of 3, the third failure
  // ends the turn but still adds its nudge, so there are three. In the reset case the failures run
  // 1, 2, 0, 1, 2, which gives four nudges and no stop. The third failing output, "b2", differs so
  // that only the failure guard is at work.
  const std::vector<Case> cases = {
      {"three identical results are nudged once", {same, same, same}, nullptr, 4, 1, 0, closing},
      {"six identical results end the turn",
       {same, same, same, same, same, same},
       nullptr,
       6,
       1,
       0,
       kStuckLoopMessage.data()},
      {"a different result restarts the count",
       {same, same, {{"out", "other"}}, same, same},
       nullptr,
       6,
       0,
       0,
       closing},
      {"repeated failures stop at the limit",
       {bad, bad, {{"out", "b2"}, {"ok", false}}},
       "3",
       3,
       0,
       3,
       "Stopped after repeated failed tool attempts; no requested file change was verified."},
      {"a success resets the failure count",
       {bad, bad, {{"out", "fine"}}, bad, bad},
       "3",
       6,
       0,
       4,
       closing},
      {"a limit of zero acts as one",
       {bad},
       "0",
       1,
       0,
       1,
       "Stopped after repeated failed tool attempts; no requested file change was verified."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Set before the turn, because the limit is read from the environment when it is asked for.
    // Cases without a value fall back to the limit of the built-in policy.
    if (c.limit_env) setenv("VESK_MAX_CONSECUTIVE_TOOL_FAILURES", c.limit_env, 1);
    std::vector<ScriptedRound> rounds;
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
      rounds.push_back(tool_round("c" + std::to_string(i), c.inputs[i]));
    }
    rounds.push_back(text_round(closing));
    script(std::move(rounds));
    Result<void> r;
    const auto lines = lines_of(run_json(&r));
    // A turn stopped by a guard is still a success: its message is printed as ordinary text,
    // followed by "done", and is stored as the last message.
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(requests(), c.requests);
    EXPECT_EQ(count_user_texts(session_, kSameResultNudge), c.same_result_nudges);
    EXPECT_EQ(count_user_texts(session_, kFailureNudge), c.failure_nudges);
    ASSERT_GE(lines.size(), 2u);
    // Built with dump() so that escaping and key order match the engine's own lines.
    EXPECT_EQ(lines[lines.size() - 2], json({{"type", "text"}, {"content", c.ending}}).dump());
    EXPECT_EQ(lines.back(), R"({"type":"done"})");
    EXPECT_EQ(continuation::block_text(session_.messages().back()), c.ending);
    TearDown();
    script_ = std::make_shared<ScriptedProvider::Shared>();
    session_ = session::Session("s-1", "/");
  }
}

TEST(Continuation, ShouldContinue) {
  struct Case {
    const char* text;
    std::uint64_t round, max_rounds;
    bool tools_on, want;
  };
  // The fence rows have two paragraphs, so the count of ``` decides: two fences mean a closed
  // block and no continuation, one means a block left open. The first row is a single paragraph,
  // which continues without that check. The fourth row passes the round limit because 0 + 2 is
  // below 3.
  const Case cases[] = {
      {"I will look at the file next.", 0, 20, true, true},
      {"I will look at the file next.", 0, 20, false, false},
      {"I will look at the file next.", 1, 3, true, false},  // 1 + 2 is not below 3
      {"I will look at the file next.", 0, 3, true, true},
      {"In Summary, it works.", 0, 20, true, false},
      {"Here is the result.\nShall I go on?", 0, 20, true, false},
      {"First part.\n\n```\ncode\n```", 0, 20, true, false},
      {"First part.\n\n```\ncode", 0, 20, true, true},
      {"   ", 0, 20, true, false},
      {"[server error] out of memory", 0, 20, true, false},
  };
  // An empty session holds no earlier nudge and no context error, so in the table only the
  // arguments decide.
  session::Session s("x", "/");
  for (const Case& c : cases) {
    EXPECT_EQ(continuation::should_continue(c.round, c.max_rounds, c.tools_on, c.text, s), c.want)
        << c.text << " round " << c.round;
  }
  // Comes after the table, because this message stays in the session and would make every later
  // call return false, whatever its text.
  s.push_assistant("that request exceeds admitted serving context", {});
  EXPECT_FALSE(continuation::should_continue(0, 20, true, "I will look.", s));
}

TEST_F(EngineTest, AtMostFiveContinuationNudges) {
  // Eight rounds are queued but six are needed: the first answer and one after each of the five
  // nudges. The two spare rounds would be played if the limit failed.
  std::vector<ScriptedRound> rounds(8, text_round("Working on it."));
  script(std::move(rounds));
  Result<void> r;
  const auto lines = lines_of(run_json(&r));
  ASSERT_TRUE(r);
  EXPECT_EQ(count_user_texts(session_, kContinuationNudge), 5u);
  EXPECT_EQ(requests(), 6u);
  EXPECT_EQ(lines.back(), R"({"type":"done"})");
  // A later turn of the same session is never continued again.
  session_.push_user("and now?");
  // This answer would qualify by its text, but the limit is counted from the messages in the
  // session, where the five nudges remain.
  script({text_round("Still working.")});
  run_json(&r);
  EXPECT_EQ(requests(), 7u);
}

TEST_F(EngineTest, TimeLimitedTurnAgainstAStallingProviderReturnsInTime) {
  // The stream sends some text and then neither continues nor ends, so only the time limit can
  // finish the turn.
  script({{std::nullopt, {text("thinking about it"), Stall{}}}});
  const auto start = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStdout();
  auto r = engine_->run_turn(session_, std::chrono::seconds(1));
  (void)::testing::internal::GetCapturedStdout();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().limit, std::chrono::seconds(1));
  // Allows 100 ms beyond the limit for the engine to notice the expiry and give up the stream.
  EXPECT_LT(took, std::chrono::milliseconds(1100));
  EXPECT_EQ(engine_->turns_completed(), 0u);
  EXPECT_FALSE(engine_->last_turn_ms().has_value());
  // Only the user's message is left: text from a stream cut off by the time limit is dropped,
  // whereas an interrupt keeps it.
  EXPECT_EQ(session_.messages().size(), 1u);
}

// A tool that blocks until the turn is abandoned.
class SlowTool : public tool::Tool {
 public:
  std::string_view name() const override { return "slow"; }
  std::string_view description() const override { return "Takes its time."; }
  json input_schema() const override { return {{"type", "object"}}; }
  tool::ToolOutput call(json, const std::filesystem::path&, std::stop_token stop) const override {
    // The wait is far longer than the limit, and the stop token lets it end when the turn is given
    // up instead of holding the test for 30 seconds.
    rt::sleep_for(std::chrono::seconds(30), stop);
    return tool::ToolOutput::err("stopped");
  }
};

TEST(EngineTimeLimit, ExpiryDuringToolsLeavesNoCallWithoutResult) {
  auto script = std::make_shared<ScriptedProvider::Shared>();
  // Two calls in one round, so that the limit expires with one of them running and the other still
  // without a result.
  script->rounds.push_back(
      {std::nullopt,
       {call("a", "slow", json::object()), call("b", "slow", json::object()), done("tool_use")}});
  std::vector<std::unique_ptr<tool::Tool>> tools;
  tools.push_back(std::make_unique<SlowTool>());
  Engine engine(std::make_unique<ScriptedProvider>(script), tool::Registry(std::move(tools)),
                permissions::PermissionRules{}, "/", config::IdentityConfig{});
  session::Session s("s", "/");
  s.push_user("go");
  ::testing::internal::CaptureStdout();
  auto r = engine.run_turn(s, std::chrono::seconds(1));
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.has_value());
  // Expiry during the tools keeps the round: the user's message, the assistant's two calls and one
  // message with both results. A call stored without its result would leave the conversation
  // incomplete for the next request.
  ASSERT_EQ(s.messages().size(), 3u);
  const auto& results = s.messages()[2].content;
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].get_if<provider::ContentBlock::ToolResult>()->tool_use_id, "a");
  EXPECT_EQ(results[1].get_if<provider::ContentBlock::ToolResult>()->tool_use_id, "b");
  // SlowTool itself answers "stopped", so this text was supplied by the engine.
  EXPECT_EQ(results[1].get_if<provider::ContentBlock::ToolResult>()->content, "interrupted");
}

TEST_F(EngineTest, EmbedderReceivesEventsAndFailureReport) {
  // The channel has no capacity limit, so the sender never waits for a reader and the events can
  // be collected after the turn.
  auto [tx, rx] = rt::unbounded_channel<EmbedEvent>();
  engine_->set_embed_sender(tx);
  script({{std::nullopt, {text("hi"), Event{Event::ThinkingDelta{"hmm"}}, done()}},
          {Error::provider("bad request"), {}}});
  // The answer is continued once; the second request fails.
  auto r = engine_->run_turn(session_);
  ASSERT_FALSE(r);
  std::vector<EmbedEvent> got;
  while (auto e = rx.try_recv()) got.push_back(*e);
  // The two rounds appear as one sequence, with no Done between them. A failed turn sends Done
  // after its Error, so a reader can wait for Done in both cases.
  EXPECT_EQ(got, (std::vector<EmbedEvent>{{EmbedEvent::Text{"hi"}},
                                          {EmbedEvent::Thinking{"hmm"}},
                                          {EmbedEvent::Error{"provider error: bad request"}},
                                          {EmbedEvent::Done{}}}));
  // A turn that ends with a provider error still counts and has a duration; one that runs out of
  // time has neither.
  EXPECT_EQ(engine_->turns_completed(), 1u);
  EXPECT_TRUE(engine_->last_turn_ms().has_value());
}

}  // namespace
}  // namespace vesk::engine
