// A whole turn of the real engine, streamed by the Messages API client from a scripted loopback
// peer, applied to the session state through its event channel and shown as a transcript.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fstream>

#include "testkit/anthropic_sse.h"
#include "testkit/scripted_peer.h"
#include "testkit/temp_home.h"
#include "vesk/engine/engine.h"
#include "vesk/provider/anthropic.h"
#include "vesk/repl/loop/handle_engine_event/handle_engine_event.h"
#include "vesk/repl/rendering/transcript/render_test_util.h"
#include "vesk/repl/rendering/transcript/transcript.h"
#include "vesk/tool/files/files.h"

namespace vesk::repl {
namespace {

using nlohmann::json;
using testkit::anthropic_sse::message_end;
using testkit::anthropic_sse::message_start;
using testkit::anthropic_sse::text_block;
using testkit::anthropic_sse::tool_block;
using V = std::vector<std::string>;

// The turn runs to its end before the first event is applied: what the engine sends waits in the
// state's channel, and the loop below then hands it to the dispatcher in order, on this thread.
TEST(EngineSession, ThinkingReadAndSuggestionsFillTheState) {
  testkit::TempDir work;
  std::ofstream(work.path() / "notes.txt") << "alpha\nbeta\ngamma\n";

  // Replies are scripted in the order the engine asks for them. The first stops with tool_use, so
  // the engine runs the read and sends a second request; the second stops with end_turn and closes
  // the turn.
  testkit::ScriptedPeer peer;
  // The reasoning arrives inline, its block spread over three deltas.
  peer.push_reply(testkit::Reply::sse(
      message_start(20) +
      text_block(0, {"<think>The user wants", " the file; I should read",
                     " it.</think>\n\nI will "
                     "read it."}) +
      tool_block(1, "toolu_1", "read", {{"path", "notes.txt"}}) + message_end("tool_use", 30)));
  // The suggestions block is split over two deltas and follows visible text, so it can only be
  // taken out once the whole answer is there, on completion.
  peer.push_reply(testkit::Reply::sse(message_start(60) +
                                      text_block(0, {"In summary, the file has three lines.\n",
                                                     "<suggestions>\n<s>Show line 2</s>\n",
                                                     "<s>Count words</s>\n</suggestions>\n"}) +
                                      message_end("end_turn", 12)));

  auto client = provider::AnthropicProvider::create("test-key", "claude-test", peer.url(""));
  ASSERT_TRUE(client) << client.error().display();
  // The scripted tool_use names "read", so that tool has to be in the registry for the turn to go
  // on.
  std::vector<std::unique_ptr<tool::Tool>> tools;
  tools.push_back(tool::files::read_factory());
  engine::Engine engine(std::move(*client), tool::Registry(std::move(tools)),
                        permissions::PermissionRules{}, work.path(), config::IdentityConfig{});
  // Returns at once, so a retry would cost the test no waiting time.
  engine.set_retry_sleep([](std::chrono::milliseconds, std::stop_token) { return true; });

  AppState state = AppState::create(engine);
  // Has to come before run_turn: the loop below reads the other end of this channel.
  engine.set_ui_sender(state.engine_tx);
  session::Session session("s-ui", work.path());
  // The prompt is entered twice: the session is what the engine works from, the history is what
  // the transcript draws as its first row.
  session.push_user("read notes.txt");
  state.history.add_prompt("read notes.txt");
  // Set by hand because no handler sets it; without a start line_for returns nothing and the
  // metrics row would be missing.
  state.turn_started = turn_metrics::now();
  state.busy = true;

  ::testing::internal::CaptureStdout();
  const Result<void> r = engine.run_turn(session);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // On failure the request count and the last body show how far the exchange got; the empty check
  // keeps back() off an empty list.
  ASSERT_TRUE(r) << r.error().display() << " after " << peer.requests().size() << " requests\n"
                 << (peer.requests().empty() ? "" : peer.requests().back().body);
  EXPECT_EQ(printed, "");  // a front end is attached: nothing goes to the terminal

  // Each tag is noted before its event is moved into the dispatcher.
  std::vector<std::size_t> tags;
  while (auto ev = state.engine_rx.try_recv()) {
    tags.push_back(ev->tag());
    handle_engine_event(std::move(*ev), state);
  }
  // Text, tool result and completion kinds all came through the channel.
  for (std::size_t kind : {0u, 3u, 7u, 9u})
    EXPECT_NE(std::find(tags.begin(), tags.end(), kind), tags.end()) << kind;
  // A normal completion writes no metrics line itself, only the error handler does, so the test
  // adds it here from the marks the handlers left.
  if (auto line = turn_metrics::line_for(state, state.turn_started, state.first_output_at,
                                         state.first_text_at))
    state.history.add_system_info(std::move(*line));

  const auto lines = transcript::build_transcript(state.history.cells(), state.raw_render);
  const V dumped = repl::testing::dump(lines);
  // An ASSERT, since the checks below index rows 8 and 9.
  ASSERT_EQ(dumped.size(), 10u) << ::testing::PrintToString(dumped);
  const std::string metrics = lines[8].text();
  EXPECT_EQ(V(dumped.begin(), dumped.begin() + 8),
            (V{"[c]❯ read notes.txt", "[]", "[]I will read it.", "[]",
               "[c]⏺ Read 3 lines[dD]  [+3 lines — ctrl+o to expand]", "[]",
               "[]In summary, the file has three lines.", "[]"}));
  // No fixed clock is installed here, so the pattern takes both duration forms and leaves the
  // parts that depend on timing optional.
  EXPECT_TRUE(RE2::FullMatch(metrics,
                             R"(✻ Completed in \d+(ms|\.\d\ds) · TTFT \d+(ms|\.\d\ds))"
                             R"(( · answer at \S+)? · \d+ in / \d+ out( · \d+\.\d tok/s)?)"))
      << metrics;
  EXPECT_EQ(dumped[8], "[dI]" + metrics);
  EXPECT_EQ(dumped[9], "[]");
  EXPECT_EQ(state.suggestions, (V{"Show line 2", "Count words"}));
  EXPECT_EQ(state.thinking_bytes, 0u);
  EXPECT_GT(state.output_tokens_total, 0u);
  // The cached transcript is the same.
  transcript::TranscriptCache cache;
  EXPECT_EQ(repl::testing::dump(cache.build(state.history.cells(), false)), dumped);
}

}  // namespace
}  // namespace vesk::repl
