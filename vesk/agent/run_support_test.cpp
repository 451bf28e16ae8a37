// Agent run support: ids, capped answers, status snippets, the three ends of a turn and the
// drain between an engine and the interactive session.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "testkit/temp_home.h"
#include "vesk/agent/drain.h"
#include "vesk/agent/emit.h"
#include "vesk/agent/record.h"
#include "vesk/agent/setup.h"
#include "vesk/agent/spawn.h"
#include "vesk/log/testing.h"
#include "vesk/util/rt/channel.h"

namespace vesk::agent {
namespace {
namespace fs = std::filesystem;
using engine::EmbedEvent;
using repl::EngineEvent;

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. "é" is C3
// A9: the first byte counts, the second does not, which gives 1.
std::size_t chars(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(AgentId, FormAndUniquenessWithinOneMillisecond) {
  std::set<std::string> seen;
  // A tight loop makes it likely that several ids share a millisecond, where only the counter can
  // tell them apart.
  for (int i = 0; i < 50; ++i) {
    const std::string id = id::new_agent_id();
    ASSERT_TRUE(id.starts_with("agent-")) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

TEST(CapSummary, CountsCharactersNotBytes) {
  struct Case {
    std::string in;
    std::size_t want_chars;
    bool cut;
  };
  // Each unit is tried at the limit and one past it. The 2000 two-byte characters take 4000 bytes
  // and must still come back whole, which a limit in bytes would not allow.
  const Case cases[] = {
      {repeat("a", 2000), 2000, false},      {repeat("a", 2001), 2000, true},
      {repeat("\u00e9", 2001), 2000, true},  // two bytes each
      {repeat("\u00e9", 2000), 2000, false}, {"", 0, false},
  };
  for (const auto& c : cases) {
    const std::string out = AgentArtifact::cap_summary(c.in);
    EXPECT_EQ(chars(out), c.want_chars);
    EXPECT_EQ(out.ends_with("\u2026"), c.cut);
    if (!c.cut) {
      EXPECT_EQ(out, c.in);
    }
  }
  // Checks the exact cut: 1999 characters of two bytes and the three-byte "…", 4001 bytes in all,
  // with no character split.
  EXPECT_EQ(AgentArtifact::cap_summary(repeat("\u00e9", 2001)), repeat("\u00e9", 1999) + "\u2026");
}

TEST(StatusSnippet, JoinsWhiteSpaceAndCutsAtEighty) {
  std::string words;
  for (int i = 0; i < 100; ++i) words += "x ";
  const std::string s = drain::status_snippet(words);
  EXPECT_EQ(chars(s), 80u);
  // The joined words are far longer than 80 characters, so 79 are kept: 39 pairs of "x " make 78,
  // one more "x" makes 79, and "…" is the 80th.
  EXPECT_EQ(s, repeat("x ", 39) + "x" + "\u2026");
  EXPECT_EQ(drain::status_snippet("a\n\n  b"), "a b");
  // White space at the ends is dropped, not turned into a single space.
  EXPECT_EQ(drain::status_snippet("  lead and trail  "), "lead and trail");
}

TEST(PhaseNames, LowerCase) {
  EXPECT_STREQ(phase_name(AgentPhase::Starting), "starting");
  EXPECT_STREQ(phase_name(AgentPhase::Running), "running");
  EXPECT_STREQ(phase_name(AgentPhase::Complete), "complete");
  EXPECT_STREQ(phase_name(AgentPhase::Failed), "failed");
}

// The temporary home is a member, so it is in place before each test body and outlives the body's
// locals, the sinks among them.
class WithHome : public ::testing::Test {
 protected:
  testkit::TempHome home_;
  std::shared_ptr<log::EventSink> sink(const std::string& id) {
    auto s = log::EventSink::open(id);
    // EXPECT rather than ASSERT, because an ASSERT returns without a value and cannot stand in a
    // function that gives one back. After a failed open the test goes on with a null sink.
    EXPECT_TRUE(s);
    return s ? *s : nullptr;
  }
  // Reads the log back from disk and gives the kind of each line in file order, so a test can
  // check both what was logged and in which order.
  std::vector<std::string> kinds(const std::shared_ptr<log::EventSink>& s) {
    std::vector<std::string> out;
    for (const auto& l : log::testing::lines_of(testkit::read_file(s->path()))) {
      out.push_back(nlohmann::json::parse(l)["kind"].get<std::string>());
    }
    return out;
  }
  // Takes what is queued at this moment and stops at the first empty answer without waiting. Call
  // it once the sending side has finished, or later events are missed.
  static std::vector<EngineEvent> drained(rt::Receiver<EngineEvent>& rx) {
    std::vector<EngineEvent> out;
    while (auto e = rx.try_recv()) out.push_back(std::move(*e));
    return out;
  }
};

// The cases share one log, one channel and one record, so their order matters: the channel is
// emptied after each group, and the log is counted once at the end over all the calls.
TEST_F(WithHome, FoldOutcomeThreeCases) {
  auto s = sink("agent-fold");
  auto [tx, rx] = rt::unbounded_channel<EngineEvent>();
  UiSender ui = tx;
  AgentRecord rec = AgentRecord::make("agent-fold", "lbl", "p", "m");

  // success: trimmed, capped; blank becomes the fixed text; nothing sent
  auto ok = spawn::fold_outcome(Result<void>{}, "  " + repeat("a", 2500) + "\n", s, ui, rec, 600);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->success);
  EXPECT_EQ(ok->phase, AgentPhase::Complete);
  // The 2500 letters left after trimming are over the cap, so 1999 stay and "…" follows.
  EXPECT_EQ(ok->summary, repeat("a", 1999) + "\u2026");
  auto blank = spawn::fold_outcome(Result<void>{}, " \n\t ", s, ui, rec, 600);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->summary, "(agent completed with no text output)");
  EXPECT_TRUE(drained(rx).empty());

  // engine error: untrimmed partial text, the message, logged, nothing sent
  spawn::TurnResult failed = Result<void>(std::unexpected(Error::cli("boom")));
  auto bad = spawn::fold_outcome(failed, " part", s, ui, rec, 600);
  // A failed turn still gives back an outcome; the failure is in its fields, not in the returned
  // Result.
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->success);
  EXPECT_EQ(bad->phase, AgentPhase::Failed);
  EXPECT_EQ(bad->summary, " part");
  EXPECT_EQ(bad->error, "boom");
  auto empty = spawn::fold_outcome(failed, "", s, ui, rec, 600);
  ASSERT_TRUE(empty);
  // Unlike a blank success, a failure without text gets no fixed sentence.
  EXPECT_EQ(empty->summary, "");
  EXPECT_TRUE(drained(rx).empty());

  // time-out: reported on both lines and in the log, and no outcome
  spawn::TurnResult expired = std::unexpected(engine::TimeLimitExpired{std::chrono::seconds(600)});
  auto late = spawn::fold_outcome(expired, "x", s, ui, rec, 600);
  // The time-out is the one end that comes back as an error, and the partial text "x" goes with
  // it.
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "Agent timed out after 600s");
  EXPECT_EQ(rec.phase, AgentPhase::Failed);
  auto events = drained(rx);
  // The status comes first and the result second, both with the same message.
  ASSERT_EQ(events.size(), 2u);
  const auto* st = std::get_if<EngineEvent::AgentStatus>(&events[0].value);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->state, repl::SubagentState::Failed);
  EXPECT_EQ(st->text, "Agent timed out after 600s");
  EXPECT_EQ(st->id, "agent-fold");
  EXPECT_EQ(st->label, "lbl");
  const auto* res = std::get_if<EngineEvent::AgentResult>(&events[1].value);
  ASSERT_NE(res, nullptr);
  EXPECT_TRUE(res->is_error);
  EXPECT_EQ(res->text, "Agent timed out after 600s");
  // Two calls with the engine error and one time-out make three entries; the two successful calls
  // logged nothing.
  EXPECT_EQ(kinds(s), (std::vector<std::string>{"error", "error", "error"}));
}

// Nothing is compared here: the test passes when the calls return normally, first without a sender
// and then with one whose receiver has closed.
TEST_F(WithHome, EmitWithoutSenderDoesNothing) {
  AgentRecord rec = AgentRecord::make("a", "b", "c", "d");
  emit::emit_status(std::nullopt, rec, "x", AgentPhase::Running);
  emit::emit_result(std::nullopt, rec, "x", true);
  auto [tx, rx] = rt::unbounded_channel<EngineEvent>();
  UiSender closed = tx;
  rx.close();
  emit::emit_status(closed, rec, "x", AgentPhase::Running);  // dropped silently
}

TEST_F(WithHome, DrainLogsCollectsThrottlesAndStopsAtDone) {
  auto s = sink("agent-drain");
  auto [ui_tx, ui_rx] = rt::unbounded_channel<EngineEvent>();
  auto [tx, rx] = rt::unbounded_channel<EmbedEvent>();
  // All queued before the drain starts, so they arrive well within 250 ms of its start.
  tx.send({EmbedEvent::Text{"hel"}});
  tx.send({EmbedEvent::Thinking{"hmm"}});
  tx.send({EmbedEvent::Text{"lo"}});
  tx.send({EmbedEvent::ToolCall{"read", "{\"path\":\"a\"}"}});
  tx.send({EmbedEvent::Usage{7, 3}});
  tx.send({EmbedEvent::ToolResult{"read", "body", false}});
  tx.send({EmbedEvent::Usage{11, 5}});
  tx.send({EmbedEvent::Error{"bad"}});
  tx.send({EmbedEvent::Done{}});
  tx.send({EmbedEvent::Text{" after done"}});
  auto task = drain::spawn_drain(s, UiSender(ui_tx), "agent-drain", "lbl", std::move(rx));
  auto out = task.join();  // ends at done although `tx` stays open
  ASSERT_TRUE(out);
  // The two text pieces are joined as they came. The thinking between them and the text after done
  // are left out.
  EXPECT_EQ(out->text, "hello");
  // The last usage event replaces the earlier one: 11 and 5, not the sums 18 and 8.
  EXPECT_EQ(out->input_tokens, 11u);
  EXPECT_EQ(out->output_tokens, 5u);
  // Eight of the ten events sent: the tool result is not logged, and the text after done is not
  // read.
  EXPECT_EQ(kinds(s), (std::vector<std::string>{"text", "thinking", "text", "tool_call", "usage",
                                                "usage", "error", "done"}));
  auto events = drained(ui_rx);
  // Only the tool call: the text arrived within the first 250 ms.
  ASSERT_EQ(events.size(), 1u);
  const auto* st = std::get_if<EngineEvent::AgentStatus>(&events[0].value);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->text, "Tool: read");
  EXPECT_EQ(st->state, repl::SubagentState::Running);
}

TEST_F(WithHome, DrainReportsTextOnceTheIntervalPassed) {
  auto [ui_tx, ui_rx] = rt::unbounded_channel<EngineEvent>();
  auto [tx, rx] = rt::unbounded_channel<EmbedEvent>();
  // Started without a sink, which the drain accepts: it still collects and reports.
  auto task = drain::spawn_drain(nullptr, UiSender(ui_tx), "a", "l", std::move(rx));
  // The drain's clock started before this sleep, so the next text is past the interval.
  std::this_thread::sleep_for(drain::kStatusInterval + std::chrono::milliseconds(50));
  tx.send({EmbedEvent::Text{"one  two"}});
  tx.send({EmbedEvent::Text{" three"}});  // within 250 ms of the report: not reported
  { auto drop = std::move(tx); }          // channel closes: the drain ends
  auto out = task.join();
  ASSERT_TRUE(out);
  // The answer keeps its double space; only the progress line is joined to single spaces.
  EXPECT_EQ(out->text, "one  two three");
  auto events = drained(ui_rx);
  // At least one, not exactly one: on a slow machine more than 250 ms may pass between the two
  // texts, and then the second is reported too.
  ASSERT_GE(events.size(), 1u);
  const auto* st = std::get_if<EngineEvent::AgentStatus>(&events[0].value);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->text, "one two");
}

TEST_F(WithHome, DrainWithoutSenderStillLogsAndCollects) {
  auto s = sink("agent-nosender");
  auto [tx, rx] = rt::unbounded_channel<EmbedEvent>();
  tx.send({EmbedEvent::Text{"t"}});
  tx.send({EmbedEvent::Usage{1, 2}});
  { auto drop = std::move(tx); }
  // The channel is already closed when the drain starts, yet both queued events must still reach
  // it before it ends.
  auto out = drain::spawn_drain(s, std::nullopt, "a", "l", std::move(rx)).join();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "t");
  EXPECT_EQ(out->output_tokens, 2u);
  EXPECT_EQ(kinds(s), (std::vector<std::string>{"text", "usage"}));
}

TEST_F(WithHome, BuildSessionSeedsThePrompt) {
  testkit::TempDir dir("agent-session");
  // The values follow the field order of SpawnConfig: provider, model, prompt, label, directory
  // and seconds.
  SpawnConfig cfg{"anthropic", "m", "Fix the bug\nin main", "l", dir.path(), 600};
  auto s = setup::build_session(cfg);
  EXPECT_EQ(s.workdir(), dir.path());
  ASSERT_EQ(s.messages().size(), 1u);
  EXPECT_EQ(s.messages()[0].role, "user");
  EXPECT_EQ(s.provider, "anthropic");
  EXPECT_EQ(s.model, "m");
  ASSERT_TRUE(s.title());
  // Compared with the title function's own result, so a change to how titles are formed does not
  // break this test.
  EXPECT_EQ(*s.title(), session::metadata::title_from_text(cfg.prompt));
  EXPECT_FALSE(s.branch);  // not a repository

  cfg.prompt = "";
  auto e = setup::build_session(cfg);
  EXPECT_EQ(e.messages().size(), 1u);  // the empty prompt is still a message
  // Without prompt text there is nothing to make a title from, so it stays unset.
  EXPECT_FALSE(e.title());
}

}  // namespace
}  // namespace vesk::agent
