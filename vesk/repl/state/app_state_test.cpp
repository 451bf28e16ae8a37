// The application state: construction from the engine and preferences, the steering queue with
// its transcript rows, reverse search, the rewind list, labels and scrolling.
#include "vesk/repl/state/app_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testkit/temp_home.h"
#include "vesk/engine/engine.h"
#include "vesk/provider/anthropic.h"

namespace vesk::repl {
namespace {

namespace fs = std::filesystem;

// Exercises AppState through its public calls and checks the state left behind. In the steering
// tests, queue changes must stay in step with the QueuedRow cells of the history, so queued_rows
// reads those cells back for comparison with the queue. Several checks first reset `dirty` to
// false, to show whether the next call sets it. The creation test writes a git HEAD and a
// preferences file before calling AppState::create, since create takes its values from them and
// from the engine. The other tests cover search, rewind, labels, scrolling, the event channel and
// the composer.
std::vector<std::string> queued_rows(const AppState& s) {
  std::vector<std::string> out;
  for (const auto& c : s.history.cells())
    if (const auto* q = c.get_if<QueuedRow>()) out.push_back(q->text);
  return out;
}

std::vector<SteerItem> items(std::initializer_list<std::pair<const char*, SteerTier>> list) {
  std::vector<SteerItem> out;
  for (const auto& [t, tier] : list) out.push_back({t, tier});
  return out;
}

constexpr auto S = SteerTier::Steer;
constexpr auto R = SteerTier::Rejected;
constexpr auto Q = SteerTier::Queued;

TEST(SteerQueue, OperationsKeepQueuedRowsInStep) {
  AppState s;
  s.push_steer("s1", S);
  s.push_steer_pending("q1");
  s.push_steer("r1", R);
  s.push_steer("q2", Q);
  s.push_steer("s2", S);
  // Steer and Rejected items get no transcript row; q1 and q2 are in the Queued tier and do.
  EXPECT_EQ(queued_rows(s), (std::vector<std::string>{"q1", "q2"}));

  s.dirty = false;
  EXPECT_EQ(s.pop_front_tier(Q), "q1");
  EXPECT_TRUE(s.dirty);
  EXPECT_EQ(queued_rows(s), std::vector<std::string>{"q2"});

  // Draining one tier returns its texts in push order and leaves the other tiers in their relative
  // order.
  EXPECT_EQ(s.drain_tier(S), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(s.steer_queue, items({{"r1", R}, {"q2", Q}}));
  EXPECT_EQ(queued_rows(s), std::vector<std::string>{"q2"});  // drain_tier leaves rows

  // pop_steer takes from the back whatever the tier: q2 goes first, together with its row, then
  // r1.
  EXPECT_EQ(s.pop_steer(), "q2");
  EXPECT_TRUE(queued_rows(s).empty());
  EXPECT_EQ(s.pop_steer(), "r1");
  s.dirty = false;
  // Popping an empty queue changes nothing, so it must not set `dirty` either.
  EXPECT_EQ(s.pop_steer(), std::nullopt);
  EXPECT_FALSE(s.dirty);
}

TEST(SteerQueue, EdgeCasesOfTakingItems) {
  AppState s;
  s.push_steer("a", S);
  s.push_steer("b", S);
  // A row with no queue item behind it shows when rows are removed one by one and when all are
  // swept away.
  s.history.add_queued_row("foreign row");
  s.dirty = false;
  EXPECT_EQ(s.pop_front_tier(Q), std::nullopt);
  EXPECT_FALSE(s.dirty);
  EXPECT_EQ(queued_rows(s).size(), 1u);
  // Steers only: the rows stay.
  EXPECT_EQ(s.drain_all_steers(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(queued_rows(s).size(), 1u);
  // With one queued item every row goes.
  s.push_steer("c", S);
  s.push_steer("d", Q);
  // Both tiers come back in push order. Since d was queued, the sweep also takes the foreign row
  // added above.
  EXPECT_EQ(s.drain_all_steers(), (std::vector<std::string>{"c", "d"}));
  EXPECT_TRUE(queued_rows(s).empty());
  s.dirty = false;
  EXPECT_TRUE(s.drain_all_steers().empty());
  EXPECT_TRUE(s.drain_tier(R).empty());
  EXPECT_FALSE(s.dirty);
  // The turn ended: waiting steers become rejected, in place.
  s.push_steer("x", S);
  s.push_steer("y", Q);
  s.push_steer("z", S);
  EXPECT_TRUE(s.reject_pending_steers());
  EXPECT_EQ(s.steer_queue, items({{"x", R}, {"y", Q}, {"z", R}}));
  // The result tells whether a steer was changed. The first call turned x and z, so the second
  // finds none left.
  EXPECT_FALSE(s.reject_pending_steers());
}

TEST(RevSearch, NewestFirstAsciiCaseInsensitive) {
  const std::vector<std::string> h{"git status", "make TEST", "Git log", "ls", "GIT diff"};
  struct Case {
    const char* query;
    std::size_t skip;
    std::optional<std::size_t> want;
  } cases[] = {
      {"GIT", 0, 4},         {"git", 1, 2},  {"git", 2, 0},           {"git", 3, std::nullopt},
      {"", 0, std::nullopt}, {"test", 0, 1}, {"zz", 0, std::nullopt},
  };
  // `skip` counts matches back from the newest. "git" matches entries 4, 2 and 0, so skip 1 gives
  // 2 and skip 3 runs out. "test" finds "make TEST", so a match may start inside an entry. An
  // empty query matches nothing.
  for (const auto& c : cases)
    EXPECT_EQ((RevSearch{c.query, c.skip}.match_idx(h)), c.want) << c.query << " " << c.skip;
  // Only ASCII letters fold.
  EXPECT_EQ((RevSearch{"É", 0}.match_idx({"é"})), std::nullopt);
}

TEST(Rewind, LabelsAndSelection) {
  const std::string p60(60, 'a'), p61(61, 'b');
  // 56 ASCII bytes then a two-byte character across byte 57.
  const std::string wide = std::string(56, 'c') + "éééé";
  EXPECT_EQ(rewind_label(p60), p60);
  // A 60-byte label is kept whole. At 61 bytes the text is cut to 57, and the three-byte "…"
  // brings it back to 60.
  EXPECT_EQ(rewind_label(p61), std::string(57, 'b') + "…");
  // The text is 56 + 4 * 2 = 64 bytes, so it is cut. A cut after 57 bytes would split the first
  // "é", so it falls back to 56.
  EXPECT_EQ(rewind_label(wide), std::string(56, 'c') + "…");

  HistoryState h;
  // Without a prompt there is nothing to rewind to, and no modal state is made.
  EXPECT_FALSE(RewindModalState::from_cells(h.cells()));
  h.add_system_info("tip");
  h.add_prompt("first");
  h.add_model_delta("answer");
  h.add_prompt(p61);
  const auto m = RewindModalState::from_cells(h.cells());
  ASSERT_TRUE(m);
  // Prompts alone become entries; the tip and the answer are skipped. Turns count prompts from 0,
  // and the selection starts on the newest.
  ASSERT_EQ(m->entries.size(), 2u);
  EXPECT_EQ(m->entries[0].label, "first");
  EXPECT_EQ(m->entries[0].turn, 0u);
  EXPECT_EQ(m->entries[1].turn, 1u);
  EXPECT_EQ(m->selected, 1u);
}

TEST(ModeLabels, PermissionAndAgentModes) {
  using permissions::AgentMode;
  using permissions::PermissionMode;
  EXPECT_EQ(mode_to_label(PermissionMode::Ask), "ASK");
  EXPECT_EQ(mode_to_label(PermissionMode::AcceptEdits), "EDIT");
  EXPECT_EQ(mode_to_label(PermissionMode::Auto), "AUTO");
  EXPECT_EQ(mode_to_label(PermissionMode::Bypass), "YOLO");
  const std::pair<AgentMode, const char*> agent[] = {
      {AgentMode::Ask, "[ASK]"},       {AgentMode::Build, "[BUILD]"},
      {AgentMode::Plan, "[PLAN]"},     {AgentMode::Debug, "[DEBUG]"},
      {AgentMode::Review, "[REVIEW]"}, {AgentMode::FastLocal, "[FAST]"},
      {AgentMode::Yolo, "[YOLO]"}};
  for (const auto& [m, want] : agent) EXPECT_EQ(agent_mode_to_label(m), want);
}

TEST(Scroll, ToBottomOfTheCountedRows) {
  AppState s;
  s.history.add_prompt("hello");            // at width 4: 3 rows
  s.history.add_system_info("0123456789");  // at width 4: 4 rows
  s.scroll_to_bottom(3, 4);
  // 3 + 4 = 7 rows in a view 3 high leave 4 above it. A view of 50 holds them all, so the offset
  // stops at 0 instead of wrapping.
  EXPECT_EQ(s.scroll, 4u);
  s.scroll_to_bottom(50, 4);
  EXPECT_EQ(s.scroll, 0u);
  // Width 0 cannot wrap text, so unwrapped lines are counted: 4 lines less a height of 1 give 3.
  s.scroll_to_bottom(1, 0);  // logical lines: 2 + 2
  EXPECT_EQ(s.scroll, 3u);
}

// Builds an engine with no tools and default permission rules. Plan mode is set here so that the
// created state has a known label, "[PLAN]".
std::unique_ptr<engine::Engine> engine_at(const fs::path& cwd, bool hide) {
  auto client = provider::AnthropicProvider::create("key", "claude-test", "http://127.0.0.1:9");
  EXPECT_TRUE(client);
  config::IdentityConfig id;
  id.hide_provider = hide;
  auto e = std::make_unique<engine::Engine>(
      std::move(*client), tool::Registry(std::vector<std::unique_ptr<tool::Tool>>{}),
      permissions::PermissionRules{}, cwd, id);
  e->set_agent_mode(permissions::AgentMode::Plan);
  return e;
}

// The parent directories come first because ofstream does not create them. The stream is a
// temporary, so the text is flushed and closed when the statement ends, and an existing file is
// replaced.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(AppStateCreate, TakesIdentityPreferencesAndBranch) {
  testkit::TempDir repo;
  write(repo.path() / ".git" / "HEAD", "ref: refs/heads/topic\n");
  const char* home = std::getenv("HOME");
  // Stops the test here, as building a path from a null pointer is undefined.
  ASSERT_NE(home, nullptr);
  write(fs::path(home) / ".vesk" / "tui.toml",
        "[tui]\nauto_scroll = false\nrender_mode = \"raw\"\nlayout_mode = \"focus\"\n"
        "docks_visible = 300\ncomposer_stash = \"kept\"\n");
  auto engine = engine_at(repo.path(), false);
  AppState s = AppState::create(*engine);
  EXPECT_FALSE(s.auto_scroll);
  EXPECT_TRUE(s.raw_render);
  EXPECT_TRUE(s.focus_layout);
  // The 300 in the file becomes 0 and is not clamped to a maximum; the 5 written further down is
  // taken as it is.
  EXPECT_EQ(s.docks_visible, 0);
  EXPECT_EQ(s.composer_stash, "kept");
  EXPECT_EQ(s.mode_label, "[PLAN]");
  EXPECT_EQ(s.model, "claude-test");
  EXPECT_EQ(s.provider, engine->provider_name());
  EXPECT_EQ(s.cwd, repo.path().string());
  EXPECT_FALSE(s.hide_provider);
  EXPECT_EQ(s.git_branch, "topic");
  EXPECT_TRUE(s.dirty);
  EXPECT_TRUE(s.composer.idle);
  EXPECT_EQ(s.composer.content(), "");

  // This replaces the whole file, so the keys it no longer has must fall back to their defaults.
  write(fs::path(home) / ".vesk" / "tui.toml", "[tui]\ndocks_visible = 5\n");
  testkit::TempDir plain;
  AppState t = AppState::create(*engine_at(plain.path(), true));
  EXPECT_TRUE(t.auto_scroll);
  EXPECT_FALSE(t.raw_render);
  EXPECT_EQ(t.docks_visible, 5);
  EXPECT_TRUE(t.hide_provider);
  EXPECT_EQ(t.composer_stash, std::nullopt);
  // Keeps these preferences from reaching later tests that use the same HOME.
  fs::remove(fs::path(home) / ".vesk" / "tui.toml");
}

TEST(AppStateCreate, TheEventChannelDeliversToTheState) {
  AppState s;
  EngineEventSender tx = s.engine_tx;
  ASSERT_TRUE(tx.send(EngineEvent::TextDelta{"hi"}));
  auto ev = s.engine_rx.try_recv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->tag(), 0u);
  // The tag numbers are pinned: 0 for TextDelta and 12 for AgentResult.
  EXPECT_EQ(EngineEvent(EngineEvent::AgentResult{}).tag(), 12u);
}

TEST(Composer, CommitClearAndSetText) {
  ComposerState c;
  c.steer = true;
  c.insert_str("one\ntwo");
  EXPECT_EQ(c.content(), "one\ntwo");
  // Cleared by hand because inserting text leaves `idle` alone; otherwise the reset done by commit
  // would not show.
  c.idle = false;
  EXPECT_EQ(c.commit(), "one\ntwo");
  EXPECT_TRUE(c.idle);
  EXPECT_EQ(c.content(), "");
  c.idle = false;
  c.set_text("again");
  EXPECT_FALSE(c.idle);
  EXPECT_EQ(c.textarea.cursor(), (std::pair<std::size_t, std::size_t>{0, 5}));
  c.clear();
  EXPECT_TRUE(c.idle);
  // `steer` was set at the start and has survived commit, set_text and clear.
  EXPECT_TRUE(c.steer);
}

}  // namespace
}  // namespace vesk::repl
