// The handler of each engine-event kind, applied through the dispatcher.
#include <gtest/gtest.h>

#include "vesk/model_catalog/catalog.h"
#include "vesk/repl/loop/handle_engine_event/handle_engine_event.h"

namespace vesk::repl {
namespace {

using E = EngineEvent;

// Shared by the tests and only ever moved forward, never reset, so each test has to measure from
// the value it finds.
Instant g_now = Instant{} + std::chrono::hours(2);
Instant fake_now() { return g_now; }

// Every test gets a fresh state, but the clock, the completion hook and the picker refresh are
// global; TearDown uninstalls them so that none carries over into another test.
struct Handlers : ::testing::Test {
  void SetUp() override { turn_metrics::set_clock(&fake_now); }
  void TearDown() override {
    turn_metrics::set_clock(nullptr);
    complete::set_turn_complete_hook(nullptr);
    set_model_picker_refresh(nullptr);
  }
  void apply(E e) {
    // Cleared first, so the check afterwards proves that this very event set the flag.
    s.dirty = false;
    handle_engine_event(std::move(e), s);
    EXPECT_TRUE(s.dirty);
  }
  AppState s;
};

// Walks one response from hidden to visible output and checks which mark each step sets.
TEST_F(Handlers, TextAndThinkingTiming) {
  // Even 0 bytes of thinking count as first output.
  apply(E::ThinkingDelta{0});
  EXPECT_TRUE(s.streaming);
  ASSERT_TRUE(s.first_output_at);
  EXPECT_TRUE(s.segment_started);
  EXPECT_FALSE(s.first_text_at);
  g_now += std::chrono::milliseconds(5);
  apply(E::ThinkingDelta{7});
  EXPECT_EQ(s.thinking_bytes, 7u);
  // Text inside a think block is neither visible text nor a history row.
  apply(E::TextDelta{"<think>hidden"});
  EXPECT_FALSE(s.first_text_at);
  EXPECT_TRUE(s.history.empty());
  // The filter drops the closing tag and the newline after it, leaving "shown". First text now
  // lies 5 ms after first output.
  apply(E::TextDelta{"</think>\nshown"});
  EXPECT_EQ(s.first_text_at, g_now);
  EXPECT_LT(*s.first_output_at, g_now);
  EXPECT_EQ(s.history.last_model_response_plain(), "shown");
}

TEST_F(Handlers, CompleteClosesTheResponseAndTakesSuggestions) {
  // Static because the hook is a plain function pointer, so its lambda cannot capture a local.
  static int hooked = 0;
  complete::set_turn_complete_hook([](AppState&) { ++hooked; });
  s.suggestions = std::vector<std::string>{"old"};
  // Without this report the segment below would add nothing to decode_ms.
  apply(E::UsageReport{10, 5, 0, 0, 0});
  g_now += std::chrono::milliseconds(40);
  apply(E::TextDelta{"answer\n<suggestions><s>next</s></suggestions>"});
  // The clock has not moved since the delta opened the segment; setting the start back by 30 ms
  // gives it a length to measure.
  s.segment_started = g_now - std::chrono::milliseconds(30);
  apply(E::Complete{});
  EXPECT_FALSE(s.streaming);
  EXPECT_EQ(s.decode_ms, 30u);
  EXPECT_FALSE(s.segment_started);
  EXPECT_FALSE(s.usage_in_segment);
  EXPECT_EQ(s.history.last_model_response_plain(), "answer");
  EXPECT_TRUE(s.history.cells().back().get_if<ModelResponse>()->finished);
  EXPECT_EQ(s.suggestions, std::vector<std::string>{"next"});
  EXPECT_EQ(hooked, 1);
  // A second completion adds no time; an answer without items keeps its text and the list.
  apply(E::Complete{});
  EXPECT_EQ(s.decode_ms, 30u);
  // An empty block yields no items, so even its tags stay in the answer.
  apply(E::TextDelta{"more <suggestions></suggestions>"});
  apply(E::Complete{});
  EXPECT_EQ(s.history.last_model_response_plain(), "more <suggestions></suggestions>");
  EXPECT_EQ(s.suggestions, std::vector<std::string>{"next"});
  // A turn that ended on a tool result marks nothing.
  apply(E::ToolFinished{false, "read", "x", "x\n"});
  // Set by hand to show that completion clears the filter's state even when the last cell is a
  // tool result.
  s.think_buffer = "x";
  s.in_think = true;
  apply(E::Complete{});
  EXPECT_TRUE(s.history.cells().back().is<ToolResult>());
  EXPECT_FALSE(s.in_think);
  EXPECT_TRUE(s.think_buffer.empty());
}

// The first output falls on the turn's start and the error comes 12 ms later, hence "12ms" in all
// and "TTFT 0ms".
TEST_F(Handlers, StreamErrorWritesTheMetricsLineThenTheError) {
  s.turn_started = g_now;
  s.first_output_at = g_now;
  g_now += std::chrono::milliseconds(12);
  s.thinking_bytes = 9;
  apply(E::StreamError{"boom"});
  ASSERT_EQ(s.history.size(), 2u);
  EXPECT_EQ(s.history.cells()[0].get_if<SystemInfo>()->text, "✻ Completed in 12ms · TTFT 0ms");
  EXPECT_EQ(s.history.cells()[1].get_if<ErrorRow>()->text, "boom");
  EXPECT_FALSE(s.turn_started);
  EXPECT_FALSE(s.first_output_at);
  EXPECT_EQ(s.thinking_bytes, 0u);
  // The first error cleared the start, so this one adds a single row: 2 + 1 = 3.
  apply(E::StreamError{"again"});
  EXPECT_EQ(s.history.size(), 3u);  // no start, no metrics line
}

TEST_F(Handlers, UsageTakesTheCatalogueWindow) {
  // The catalogue is global, so the test empties it again at its end.
  model_catalog::install({model_catalog::ModelEntry("", "known-model", "p", std::nullopt, 64000, 0,
                                                    true, false, false, false, false)});
  s.model = "known-model";
  apply(E::UsageReport{1, 2, 3, 4, 5});
  // The window goes in as the third field, between output and cache read, so the report's 3, 4 and
  // 5 each move one place along.
  EXPECT_EQ(s.last_usage, (engine::UsageRecord{1, 2, 64000, 3, 4, 5}));
  s.model = "unknown";
  apply(E::UsageReport{1, 3, 0, 0, 1});
  // An unknown model has a window of 0.
  EXPECT_EQ(s.last_usage.context_window, 0u);
  // Totals run across both reports and both models: 2 + 3 output and 5 + 1 reasoning.
  EXPECT_EQ(s.output_tokens_total, 5u);
  EXPECT_EQ(s.reasoning_tokens_total, 6u);
  EXPECT_TRUE(s.usage_seen);
  model_catalog::install({});
}

// Tells apart the two ways of having no answer: Empty while the sender is still held by the open
// dialog, Closed once the dialog was replaced and the sender dropped.
TEST_F(Handlers, ANewQuestionClosesTheOpenOnesReply) {
  auto [tx1, rx1] = rt::unbounded_channel<permissions::PromptChoice>();
  auto [tx2, rx2] = rt::unbounded_channel<permissions::PromptChoice>();
  apply(E::PermissionRequest{std::move(tx1), "bash(ls)"});
  EXPECT_EQ(rx1.try_recv().error(), rt::RecvError::Empty);
  apply(E::PermissionRequest{std::move(tx2), "write(x)"});
  EXPECT_EQ(rx1.try_recv().error(), rt::RecvError::Closed);
  ASSERT_TRUE(s.permission_dialog);
  EXPECT_EQ(s.permission_dialog->summary, "write(x)");
  EXPECT_EQ(s.permission_dialog->opened_at, g_now);
  // Answering through the stored dialog arrives at the second receiver, so it is the new request's
  // sender that was kept.
  ASSERT_TRUE(s.permission_dialog->reply->send(permissions::PromptChoice::AllowOnce));
  EXPECT_EQ(rx2.try_recv(), permissions::PromptChoice::AllowOnce);

  auto [q1, a1] = rt::unbounded_channel<std::string>();
  auto [q2, a2] = rt::unbounded_channel<std::string>();
  // The same rule for free-text questions: the second one closes the first one's channel and
  // leaves its own open.
  apply(E::NeedsInput{std::move(q1), "first?"});
  apply(E::NeedsInput{std::move(q2), "second?"});
  EXPECT_EQ(a1.try_recv().error(), rt::RecvError::Closed);
  EXPECT_EQ(s.needs_input->question, "second?");
  EXPECT_EQ(a2.try_recv().error(), rt::RecvError::Empty);
}

TEST_F(Handlers, TeachingAndToolResults) {
  apply(E::Teaching{"read the file first"});
  EXPECT_EQ(s.history.cells()[0].get_if<SystemInfo>()->text, "teacher · read the file first");
  apply(E::ToolFinished{true, "bash", "oops", "oops\n"});
  const auto* r = s.history.cells()[1].get_if<ToolResult>();
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(r->detail, "oops");
  EXPECT_TRUE(r->collapsed);
}

// Follows two agents through the list: added, updated in place, and removed on an ending state.
TEST_F(Handlers, SubAgentStatusList) {
  using St = SubagentState;
  apply(E::AgentStatus{St::Running, "agent-1-1", "scout", "Running…"});
  const Instant first = g_now;
  g_now += std::chrono::seconds(3);
  apply(E::AgentStatus{St::Starting, "agent-1-2", "b", "Starting…"});
  // Arrives three seconds after the first status for the same id; label and text change, the start
  // does not.
  apply(E::AgentStatus{St::Running, "agent-1-1", "scout2", "reading"});
  ASSERT_EQ(s.agent_statuses.size(), 2u);
  EXPECT_EQ(s.agent_statuses[0].started, first);
  EXPECT_EQ(s.agent_statuses[0].text, "reading");
  EXPECT_EQ(s.agent_statuses[0].label, "scout2");
  // An ending state for an id never listed neither adds nor removes an entry.
  apply(E::AgentStatus{St::Failed, "agent-9-9", "x", "nope"});
  EXPECT_EQ(s.agent_statuses.size(), 2u);
  apply(E::AgentStatus{St::Completed, "agent-1-1", "scout", "Complete"});
  ASSERT_EQ(s.agent_statuses.size(), 1u);
  EXPECT_EQ(s.agent_statuses[0].id, "agent-1-2");
}

// One id with dashes and one without: "agent-5-7" is shortened to "7", "plain" stays whole. The
// detail holds the bare text, the output the wrapped block.
TEST_F(Handlers, SubAgentResultBlock) {
  apply(E::AgentResult{false, "agent-5-7", "scout", "found it"});
  apply(E::AgentResult{true, "plain", "b", "failed"});
  const auto* a = s.history.cells()[0].get_if<ToolResult>();
  EXPECT_EQ(a->name, "subagent:scout");
  EXPECT_EQ(a->detail, "found it");
  EXPECT_EQ(a->output,
            "<subagent_result id=\"7\" status=\"success\">\nfound it\n</subagent_result>");
  const auto* b = s.history.cells()[1].get_if<ToolResult>();
  EXPECT_TRUE(b->is_error);
  EXPECT_EQ(b->output,
            "<subagent_result id=\"plain\" status=\"error\">\nfailed\n</subagent_result>");
}

TEST_F(Handlers, DetectionCountersOfAnOpenPicker) {
  static int refreshed = 0;
  set_model_picker_refresh([](ModelPickerState&) { ++refreshed; });
  // With no picker open the event is not kept and nothing is refreshed.
  apply(E::DetectionProgress{true, 1, 3, "ollama / Llama"});
  EXPECT_FALSE(s.model_picker);
  EXPECT_EQ(refreshed, 0);
  s.model_picker.emplace();
  apply(E::DetectionProgress{true, 1, 3, "ollama / Llama"});
  apply(E::DetectionProgress{false, 2, 3, "jan / Qwen"});
  EXPECT_EQ(s.model_picker->hint, "Testing 2/3: jan / Qwen failed");
  // One, not two: the pass reported before the picker opened was not counted, and the later model
  // failed.
  EXPECT_EQ(s.model_picker->detect_ok, 1u);
  EXPECT_EQ(s.model_picker->detect_done, 2u);
  EXPECT_TRUE(s.model_picker->detecting);
  s.detecting = true;
  apply(E::DetectionComplete{3, 2});
  EXPECT_FALSE(s.detecting);
  EXPECT_FALSE(s.model_picker->detecting);
  EXPECT_EQ(s.model_picker->detect_done, 3u);
  // The closing event's own count replaces the running 1.
  EXPECT_EQ(s.model_picker->detect_ok, 2u);
  EXPECT_EQ(s.model_picker->hint, "Detection complete: 2/3 models working");
  // Two progress events and the completion each refreshed the open picker once.
  EXPECT_EQ(refreshed, 3);
}

}  // namespace
}  // namespace vesk::repl
