// The loop's pieces on a state of their own: tick period, toast ageing, mouse rules, the
// completion list's sync, the palette overlay's keys, the monitor drain, the deferred actions and
// the turn's end.
#include <gtest/gtest.h>

#include "testkit/temp_home.h"
#include "vesk/engine/engine.h"
#include "vesk/engine/scripted_provider.h"
#include "vesk/monitor/monitor.h"
#include "vesk/repl/commands/commands.h"
#include "vesk/repl/loop/run/keymap/dispatch.h"
#include "vesk/repl/loop/run/run.h"
#include "vesk/repl/loop/run/wait.h"
#include "vesk/session/session.h"
#include "vesk/tui/terminal.h"

namespace vesk::repl::loop::run {
namespace {

using namespace std::chrono_literals;

// An unset, zero or negative setting gives the default of 16 ms, while a positive one is raised to
// at least 8: 1 becomes 8 and 9 stays 9. The -99 only labels the unset case in a failure message.
TEST(TickPeriod, FloorAndDefault) {
  const std::pair<std::optional<std::int64_t>, int> cases[] = {
      {std::nullopt, 16}, {0, 16}, {-5, 16}, {1, 8}, {8, 8}, {9, 9}, {100, 100}};
  for (const auto& [in, ms] : cases) {
    EXPECT_EQ(event_poll::tick_period(in), std::chrono::milliseconds(ms)) << in.value_or(-99);
  }
}

TEST(Tick, FirstIsDueAtOnceAndLateOnesAreAllDelivered) {
  const auto t0 = Clock::now();
  event_poll::Tick tick(10ms, t0);
  EXPECT_TRUE(tick.due(t0));
  // The owner was busy for 35 ms: four ticks are due, one after another.
  int taken = 0;
  // With a 10 ms period the ticks at 0, 10, 20 and 30 ms are due by 35 ms and the one at 40 is
  // not, hence four. The loop ends only because take() moves on to the next tick.
  while (tick.due(t0 + 35ms)) {
    tick.take();
    ++taken;
  }
  EXPECT_EQ(taken, 4);
}

// Both toasts age at the same time. If the second waited for the first to go, it would leave at
// tick 100 and not at 60.
TEST(HandleTick, ToastsAgeByTicksInOrder) {
  AppState s;
  s.toast("forty", 40);
  s.toast("sixty", 60);
  std::vector<std::string> gone;
  for (int tick = 1; tick <= 60; ++tick) {
    const std::size_t before = s.toasts.size();
    tick_handler::handle_tick(s);
    // Records the tick number at which the list shrank, so the test checks when a toast leaves as
    // well as that it does.
    if (s.toasts.size() < before) gone.push_back(std::to_string(tick));
  }
  EXPECT_EQ(gone, (std::vector<std::string>{"40", "60"}));
  EXPECT_TRUE(s.toasts.empty());
}

TEST(HandleTick, SpinnerOnlyWhileBusy) {
  AppState s;
  // Cleared by hand so that the check below sees only what the tick itself sets. An idle tick must
  // not ask for a redraw.
  s.dirty = false;
  tick_handler::handle_tick(s);
  EXPECT_EQ(s.spinner_ticks, 0u);
  EXPECT_FALSE(s.dirty);
  s.busy = true;
  tick_handler::handle_tick(s);
  EXPECT_EQ(s.spinner_ticks, 1u);
  EXPECT_TRUE(s.dirty);
}

TEST(Mouse, WheelAndJumpHint) {
  using K = tui::MouseEvent::Kind;
  AppState s;
  // Two rows from the end, a wheel step up has to land on 0 without going below it. Either wheel
  // direction leaves automatic scrolling off.
  s.scroll = 2;
  main_loop::handle_mouse(s, {K::ScrollUp});
  EXPECT_EQ(s.scroll, 0);
  EXPECT_FALSE(s.auto_scroll);
  // The same at the other end: the offset reaches 65535 and does not wrap to a small number.
  s.scroll = 65534;
  main_loop::handle_mouse(s, {K::ScrollDown});
  EXPECT_EQ(s.scroll, 65535);
  EXPECT_FALSE(s.auto_scroll);
  // The hint starts at column 10 and is 4 wide, so it covers columns 10 to 13 of row 5. A click at
  // 14 is just outside and changes nothing; one at 13 turns automatic scrolling back on.
  s.jump_hint_area = HintRect{10, 5, 4, 1};
  main_loop::handle_mouse(s, {K::Down, tui::MouseButton::Left, 14, 5});
  EXPECT_FALSE(s.auto_scroll);
  main_loop::handle_mouse(s, {K::Down, tui::MouseButton::Left, 13, 5});
  EXPECT_TRUE(s.auto_scroll);
}

// A line counts when it begins with one of the path, command or variable prefixes and holds no
// space, tab or newline. Once an argument follows, as in "/model x", it no longer does.
TEST(PaletteSync, WhichLinesAskForCompletions) {
  const std::pair<const char*, bool> cases[] = {
      {"/mo", true},       {"$HOME", true},  {"./a", true}, {"../b", true},   {"~/c", true},
      {"/model x", false}, {"plain", false}, {"", false},   {"/a\tb", false}, {"/a\n/b", false}};
  for (const auto& [text, counts] : cases) {
    AppState s;
    s.composer.set_text(text);
    EXPECT_EQ(palette_sync::line_counts(s), counts) << text;
  }
}

TEST(PaletteSync, ALineThatStopsCountingClearsTheList) {
  AppState s;
  s.palette_matches = {{"/model", ""}, {"/mode", ""}};
  // A selection is set as well, because an index left behind after the list is emptied would point
  // at nothing.
  s.palette_selected = 1;
  s.composer.set_text("/model x");
  s.dirty = false;
  palette_sync::refresh(s);
  EXPECT_TRUE(s.palette_matches.empty());
  EXPECT_FALSE(s.palette_selected);
  EXPECT_TRUE(s.dirty);
}

TEST(PaletteNav, CompleteAndDismiss) {
  AppState s;
  // Without matches there is nothing to insert and the composer must stay as it is.
  palette_nav::complete(s);
  EXPECT_EQ(s.composer.content(), "");
  s.palette_matches = {{"/model", ""}, {"/mode", ""}};
  s.palette_selected = 1;
  s.composer.set_text("/mo");
  // Completion replaces the whole line with the selected entry. Index 1 is "/mode", which shows
  // that the selection is used and not simply the first match.
  palette_nav::complete(s);
  EXPECT_EQ(s.composer.content(), "/mode");
  palette_nav::dismiss(s);
  EXPECT_TRUE(s.palette_matches.empty());
  EXPECT_FALSE(s.palette_selected);
}

// Builds a key press for the routing tests, without modifiers unless given.
tui::KeyEvent key(tui::KeyCode code, tui::KeyModifiers m = tui::KeyModifiers::None) {
  return {code, m, tui::KeyEventKind::Press};
}

// While the overlay is open, route() returns false for every key sent here, meaning it was
// consumed. Typed characters collect in the palette's query and must not reach the composer.
TEST(CommandPaletteNav, TakesEveryKeyButCtrlP) {
  using C = tui::KeyCode;
  AppState s;
  s.palette_open = true;
  // No command name holds a "z".
  EXPECT_FALSE(keymap::dispatch::route(key(C::character(U'z')), s));
  EXPECT_FALSE(keymap::dispatch::route(key(C::character(U'Z'), tui::KeyModifiers::Shift), s));
  EXPECT_EQ(s.palette_query, "zZ");
  EXPECT_EQ(s.composer.content(), "");
  EXPECT_FALSE(keymap::dispatch::route(key(C::of(C::Kind::Backspace)), s));
  EXPECT_EQ(s.palette_query, "z");
  s.palette_cursor = 0;
  // The query is still "z" and matches no command, so the cursor has nowhere to move and the key
  // is consumed all the same.
  EXPECT_FALSE(keymap::dispatch::route(key(C::of(C::Kind::Down)), s));
  EXPECT_EQ(s.palette_cursor, 0u);  // no candidates
  // Enter on an empty list closes the overlay and leaves the composer alone.
  s.composer.set_text("kept");
  EXPECT_FALSE(keymap::dispatch::route(key(C::of(C::Kind::Enter)), s));
  EXPECT_FALSE(s.palette_open);
  EXPECT_EQ(s.palette_query, "");
  EXPECT_EQ(s.composer.content(), "kept");
  s.palette_open = true;
  // A leftover query would filter the list the next time the overlay opens, so closing with Esc
  // has to empty it too.
  s.palette_query = "x";
  EXPECT_FALSE(keymap::dispatch::route(key(C::of(C::Kind::Esc)), s));
  EXPECT_FALSE(s.palette_open);
  EXPECT_EQ(s.palette_query, "");
}

// Completed monitors stay queued while a turn is busy, then reach the conversation, the toasts and
// the transcript in the order they finished. The queue is shared by the process, so the test
// empties it first.
TEST(MonitorDrain, WaitsForTheTurnThenDeliversInOrder) {
  testkit::TempHome home;
  (void)monitor::task::drain_completed();
  AppState s;
  session::Session session("sess-1", "/");
  // The values are label, command, output, number and exit code, as the delivered text below
  // shows: the second entry becomes monitor #3 "tests" with exit 2.
  monitor::task::push_completed({"build", "make", "ok\n", 1, 0});
  monitor::task::push_completed({"tests", "ctest", "2 failed", 3, 2});
  s.busy = true;
  // A drain during a turn must leave the entries queued, since the second call below still has to
  // find both.
  monitor_drain::drain(s, session);
  EXPECT_TRUE(session.messages().empty());
  s.busy = false;
  monitor_drain::drain(s, session);
  ASSERT_EQ(session.messages().size(), 2u);
  // Index 1 is the second entry pushed, so this also checks the order.
  const auto* t = session.messages()[1].content[0].get_if<provider::ContentBlock::Text>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->text,
            "[background monitor #3 \"tests\" finished, exit 2]\ncommand: ctest\noutput "
            "(tail):\n2 failed");
  ASSERT_EQ(s.toasts.size(), 2u);
  EXPECT_EQ(s.toasts[1].text, "monitor #3 done (exit 2)");
  EXPECT_EQ(s.toasts[1].ticks_left, 80);
  const auto& cells = s.history.cells();
  ASSERT_EQ(cells.size(), 2u);
  const auto* r0 = cells[0].get_if<ToolResult>();
  const auto* r1 = cells[1].get_if<ToolResult>();
  ASSERT_TRUE(r0 && r1);
  // A nonzero exit code is what marks the result as an error: "build" ended with 0 and "tests"
  // with 2.
  EXPECT_FALSE(r0->is_error);
  EXPECT_TRUE(r1->is_error);
  EXPECT_EQ(r1->detail, "monitor #3 tests — exit 2");
}

// A session wired to a scripted provider and a memory terminal.
class Actions : public ::testing::Test {
 protected:
  // The poller gets only the receiving half of a channel whose sender dies with the temporary
  // pair, so no terminal events arrive. Tests therefore call the handlers directly.
  Actions()
      : engine_(std::make_unique<engine::testing::ScriptedProvider>(script_),
                tool::Registry(std::vector<std::unique_ptr<tool::Tool>>{}),
                permissions::PermissionRules{}, "/", config::IdentityConfig{}),
        session_("sess-2", "/"),
        terminal_(std::make_unique<tui::MemoryBackend>(tui::Size{80, 24})),
        poller_(rt::unbounded_channel<tui::Event>().second, 16ms),
        cx_{engine_, session_, state_, terminal_, poller_, nullptr} {}

  testkit::TempHome home_;
  // Shared with the provider inside the engine, so a test can queue replies after construction and
  // read what was sent. It is declared before `engine_` because members are initialised in
  // declaration order and the engine's initialiser uses it.
  std::shared_ptr<engine::testing::ScriptedProvider::Shared> script_ =
      std::make_shared<engine::testing::ScriptedProvider::Shared>();
  engine::Engine engine_;
  session::Session session_;
  AppState state_;
  tui::Terminal terminal_;
  EventPoller poller_;
  // Refers to the members above and so comes last: it is built after them and destroyed before
  // them.
  LoopContext cx_;
};

TEST_F(Actions, SlashCommandToastsAndUnknownCommands) {
  const std::pair<const char*, bool> cases[] = {
      {"/compact now", true}, {"/compacting", false}, {"/recap", true}, {"/distill", true}};
  for (const auto& [line, toast] : cases) {
    // Emptied for each command so that the count below belongs to that command alone.
    // "/compacting" expects none: sharing a prefix with "/compact" is not enough to match it.
    state_.toasts.clear();
    pending_drain::slash_command::handle(cx_, line);
    ASSERT_EQ(state_.toasts.size(), toast ? 1u : 0u) << line;
    if (toast) {
      EXPECT_EQ(state_.toasts[0].ticks_left, 90);
    }
  }
  EXPECT_EQ(state_.toasts.size(), 1u);
  EXPECT_EQ(state_.toasts[0].text, "⟳ /distill");
  const auto* run = state_.history.cells().back().get_if<CommandRun>();
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->output, "Memory is disabled \u2014 enable [memory] to use /distill.");
  // A registered command whose handler is not in this build says so in its output entry.
  namespace reg = vesk::repl::commands::registry;
  // The command registry outlives this test, so the real handler is kept while an empty one is
  // bound. It is put back before the output is checked, so a failed check there cannot leave the
  // command without its handler.
  const vesk::repl::commands::Handler kept = reg::find("/computer")->handler;
  ASSERT_TRUE(reg::bind("/computer", {}));
  pending_drain::slash_command::handle(cx_, "/computer");
  ASSERT_TRUE(reg::bind("/computer", kept));
  run = state_.history.cells().back().get_if<CommandRun>();
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->output, "/computer is not available in this build yet");
  pending_drain::slash_command::handle(cx_, "/no-such");
  run = state_.history.cells().back().get_if<CommandRun>();
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->output, "error: unknown command: /no-such (try /help)");
  pending_drain::slash_command::handle(cx_, "/settings");
  EXPECT_TRUE(state_.needs_clear);
  // The printing forms of /settings land in the transcript like any command's output.
  state_.needs_clear = false;
  // The argument decides the route: bare "/settings" asks for a screen clear, while "/settings
  // files" only adds an output entry and leaves the flag alone.
  pending_drain::slash_command::handle(cx_, "/settings files");
  run = state_.history.cells().back().get_if<CommandRun>();
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->command, "/settings files");
  EXPECT_TRUE(run->output.ends_with("Active overlays: none")) << run->output;
  EXPECT_FALSE(state_.needs_clear);
}

// Starts at FastLocal so that two steps cover the end of the cycle: first Yolo, then the wrap back
// to Ask. The label in the state has to follow the engine's mode.
TEST_F(Actions, ToggleModeCyclesThroughEveryModeBackToAsk) {
  engine_.set_agent_mode(permissions::AgentMode::FastLocal);
  pending_drain::toggle_mode::handle(engine_, state_);
  EXPECT_EQ(engine_.agent_mode(), permissions::AgentMode::Yolo);
  EXPECT_EQ(state_.mode_label, "[YOLO]");
  pending_drain::toggle_mode::handle(engine_, state_);
  EXPECT_EQ(engine_.agent_mode(), permissions::AgentMode::Ask);
}

TEST_F(Actions, RewindWithoutCheckpointsCutsTranscriptAndConversation) {
  for (const char* p : {"one", "two", "three"}) {
    state_.history.add_prompt(p);
    session_.push_user(p);
  }
  state_.rewind = RewindModalState{};
  // With argument 1, one of the three user messages survives. The transcript is cut at the same
  // place and gains a notice, which makes two cells. The open rewind dialog is closed as well.
  pending_drain::rewind::handle(state_, session_, engine_, 1);
  EXPECT_EQ(session_.messages().size(), 1u);
  EXPECT_FALSE(state_.rewind);
  const auto& cells = state_.history.cells();
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_EQ(cells[1].get_if<SystemInfo>()->text,
            "rewind: no checkpoint — conversation truncated only");
  // Restoring without checkpoints changes no files and reports an error row, whatever number is
  // passed.
  pending_drain::restore_checkpoint::handle(state_, engine_, 4);
  EXPECT_EQ(state_.history.cells().back().get_if<ErrorRow>()->text,
            "rewind: checkpoints not enabled");
}

TEST_F(Actions, ImageThatCannotBeReadIsToldToTheModel) {
  script_->rounds.push_back({std::nullopt,
                             {provider::Event{provider::Event::TextDelta{"ok"}},
                              provider::Event{provider::Event::Done{"end_turn"}}}});
  // An unreadable image does not cancel the turn: the call succeeds and a text saying so takes the
  // image's place. The transcript and the conversation must hold the same text, so the user sees
  // what the model was told.
  ASSERT_TRUE(submit::submit_image(cx_, "/no/such.png", "what is this"));
  const std::string text = "Tried to attach image `/no/such.png` but it could not be read.";
  EXPECT_EQ(state_.history.cells()[0].get_if<Prompt>()->text, text);
  const auto* t = session_.messages()[0].content[0].get_if<provider::ContentBlock::Text>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->text, text);
  // The whole turn has run by the time the call returns, which is why one scripted reply is queued
  // beforehand.
  EXPECT_FALSE(state_.busy);
}

// Rejected steers go first, joined by a newline into one prompt, and queued ones follow singly. At
// most ten follow-ups run after the first prompt: one joined steer and nine queued texts. That
// gives eleven prompts and leaves "queued 10" and "queued 11" waiting.
TEST_F(Actions, FollowUpsRejectedSteersFirstThenQueuedAtMostTen) {
  // Twelve replies are scripted though eleven are used, so the limit ends the run and not a lack
  // of replies.
  for (int i = 0; i < 12; ++i) {
    script_->rounds.push_back({std::nullopt,
                               {provider::Event{provider::Event::TextDelta{"In summary, ok."}},
                                provider::Event{provider::Event::Done{"end_turn"}}}});
  }
  state_.push_steer("steer a", SteerTier::Rejected);
  state_.push_steer("steer b", SteerTier::Rejected);
  for (int i = 1; i <= 11; ++i) state_.push_steer("queued " + std::to_string(i), SteerTier::Queued);
  ASSERT_TRUE(submit::dispatch(cx_, PendingAsync::Submit{"first"}));
  std::vector<std::string> prompts;
  for (const auto& c : state_.history.cells()) {
    if (const auto* p = c.get_if<Prompt>()) prompts.push_back(p->text);
  }
  ASSERT_EQ(prompts.size(), 11u);
  EXPECT_EQ(prompts[0], "first");
  EXPECT_EQ(prompts[1], "steer a\nsteer b");
  EXPECT_EQ(prompts[2], "queued 1");
  EXPECT_EQ(prompts[10], "queued 9");
  ASSERT_EQ(state_.steer_queue.size(), 2u);
  EXPECT_EQ(state_.steer_queue[0].text, "queued 10");
}

// A session with memory on, whose every turn reaches the distillation threshold.
class AutoDistill : public Actions {
 protected:
  // A threshold of 0 makes every captured turn enough to distill, and two failures are allowed.
  // Opening yields a result around an optional runtime, so both layers are tested before the value
  // is moved into the engine.
  AutoDistill() {
    config::MemoryConfig c;
    c.enabled = c.capture = true;
    c.paths.root = root_;
    c.distill_threshold = 0;
    c.max_distill_failures = 2;
    auto rt = memory::MemoryRuntime::open(c);
    EXPECT_TRUE(rt && *rt);
    if (rt && *rt) engine_.set_memory(std::move(**rt));
  }
  // Queues one model reply. A distilled turn uses two, first the answer to the user and then the
  // distillation, so tests call this in that order.
  void answer(std::string text) {
    std::lock_guard lock(script_->mutex);
    script_->rounds.push_back({std::nullopt,
                               {provider::Event{provider::Event::TextDelta{std::move(text)}},
                                provider::Event{provider::Event::Done{"end_turn"}}}});
  }
  std::size_t requests() {
    std::lock_guard lock(script_->mutex);
    return script_->seen.size();
  }
  std::size_t entries(const char* sub) {
    std::size_t n = 0;
    // With an error code, a missing directory gives the end iterator instead of throwing, so a
    // folder that was never created counts as 0.
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(root_ / sub, ec);
         it != std::filesystem::directory_iterator(); ++it)
      ++n;
    return n;
  }
  // Initialised before the constructor body reads it, and from `home_` of the base class, which
  // already exists by then.
  std::filesystem::path root_ = home_.path() / "mem";
};

TEST_F(AutoDistill, ATurnAtTheThresholdIsDistilledIntoANote) {
  answer("In summary, the parser is in src/p.cpp.");
  answer("The parser lives in src/p.cpp.");
  ASSERT_TRUE(submit::dispatch(cx_, PendingAsync::Submit{"where is the parser?"}));
  ASSERT_EQ(requests(), 2u);
  {
    // `sent` refers into the shared script, so the lock is held for as long as it is read.
    std::lock_guard lock(script_->mutex);
    const auto& sent = script_->seen[1].messages;
    // The distillation request stands apart from the conversation: it carries a single message
    // with the captured turn quoted inside, not the session's own history.
    ASSERT_EQ(sent.size(), 1u);
    const auto* t = sent[0].content[0].get_if<provider::ContentBlock::Text>();
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->text.starts_with("Distill the following captured conversation turns"));
    EXPECT_NE(t->text.find("where is the parser?"), std::string::npos);
  }
  EXPECT_EQ(entries("notes"), 1u);
  EXPECT_EQ(entries("compactions"), 1u);
  ASSERT_NE(engine_.memory(), nullptr);
  EXPECT_EQ(engine_.memory()->hits.size(), 1u);
  EXPECT_EQ(engine_.memory()->distill_failures, 0u);
}

TEST_F(AutoDistill, FailuresAreCountedUntilDistillationStops) {
  for (int turn = 0; turn < 2; ++turn) {
    answer("In summary, ok.");
    // A blank reply counts as a failed distillation. Two turns of two requests each make four, and
    // the second failure reaches the limit of 2, which switches distillation off.
    answer("   ");
    ASSERT_TRUE(submit::dispatch(cx_, PendingAsync::Submit{"q" + std::to_string(turn)}));
  }
  ASSERT_EQ(requests(), 4u);
  EXPECT_TRUE(engine_.memory()->auto_distill_disabled);
  EXPECT_EQ(entries("notes") + entries("compactions"), 0u);
  std::size_t notices = 0;
  for (const auto& c : state_.history.cells())
    if (const auto* i = c.get_if<SystemInfo>())
      notices += i->text ==
                 "! auto-distill disabled after 2 failures \u2014 run /distill manually to "
                 "re-enable";
  // The notice appears when the limit is reached and not for each failure.
  EXPECT_EQ(notices, 1u);
  // Stopped: the next turn asks the model only for its answer.
  answer("In summary, ok.");
  ASSERT_TRUE(submit::dispatch(cx_, PendingAsync::Submit{"q2"}));
  EXPECT_EQ(requests(), 5u);
}

TEST_F(AutoDistill, NotWhileTheUserIsTyping) {
  answer("In summary, ok.");
  // Text waiting in the composer holds distillation back although the threshold is met, so the
  // single scripted reply is enough and no note is written.
  state_.composer.set_text("half a question");
  ASSERT_TRUE(submit::dispatch(cx_, PendingAsync::Submit{"q"}));
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(entries("notes"), 0u);
}

// The cut needs pressure of at least threshold plus margin: with 100 and 50, 149 is too little and
// 150 is enough. The last two cases guard the sum against overflow. Wrapped, UINT64_MAX - 10 plus
// 20 would be 9 and nearly any pressure would cut; here UINT64_MAX - 1 must not, while UINT64_MAX
// must.
TEST(AutoDistillWindow, CutsOnlyAtThresholdPlusMargin) {
  struct Case {
    std::uint64_t pressure, threshold, margin;
    bool cut;
  };
  const Case cases[] = {{149, 100, 50, false},
                        {150, 100, 50, true},
                        {UINT64_MAX - 1, UINT64_MAX - 10, 20, false},
                        {UINT64_MAX, UINT64_MAX - 10, 20, true}};
  for (const auto& c : cases) {
    session::Session session("s", "/");
    for (const char* p : {"one", "two", "three"}) {
      session.push_user(p);
      session.push_assistant(std::string("re ") + p, {});
    }
    auto_distill::window::free_window(session, c.pressure, c.threshold, c.margin, 2);
    const auto* first = session.messages()[0].content[0].get_if<provider::ContentBlock::Text>();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->text == "[2 turn(s) compacted \u2192 memory]", c.cut) << c.pressure;
    // Three exchanges make six messages. A cut leaves two, the first opening with the marker text;
    // otherwise all six stay.
    EXPECT_EQ(session.messages().size(), c.cut ? 2u : 6u) << c.pressure;
  }
}

TEST(TurnFinish, FailedTurnShowsOneErrorRowAndNoEmptyAnswerRow) {
  AppState s;
  s.history.add_prompt("q");
  s.busy = s.streaming = true;
  // A steer that the turn never took in becomes Rejected when the turn ends, the tier that is sent
  // first among the follow-ups.
  s.push_steer("late", SteerTier::Steer);
  turn_finish::finish(s, fail(Error::provider("boom")));
  EXPECT_FALSE(s.busy);
  EXPECT_FALSE(s.streaming);
  EXPECT_EQ(s.steer_queue[0].tier, SteerTier::Rejected);
  ASSERT_EQ(s.history.cells().size(), 2u);
  EXPECT_NE(s.history.cells()[1].get_if<ErrorRow>()->text.find("boom"), std::string::npos);
  AppState e;
  e.history.add_prompt("q");
  // Success without any output is reported too, so the prompt is not left without a reply row.
  turn_finish::finish(e, {});
  EXPECT_EQ(e.history.cells().back().get_if<ErrorRow>()->text,
            "No response from model. Try /auto-route to switch providers.");
}

TEST(TurnFinish, AnInterruptedTurnEndsWithTheNoticeOnly) {
  // Stopped mid-answer: the partial text stays, the notice follows, and neither the metrics
  // line nor the empty-answer row appears.
  AppState s;
  s.history.add_prompt("q");
  s.history.add_model_delta("half an ans");
  // The start and first-output times are what a metrics line would draw on. They are set here to
  // show that the interruption, not missing data, keeps it out.
  s.turn_started = Clock::now();
  s.first_output_at = s.first_text_at = Clock::now();
  turn_finish::finish(s, {}, true);
  ASSERT_EQ(s.history.cells().size(), 3u);
  ASSERT_NE(s.history.cells()[1].get_if<ModelResponse>(), nullptr);
  EXPECT_EQ(s.history.cells()[1].get_if<ModelResponse>()->text, "half an ans");
  const auto* notice = s.history.cells()[2].get_if<SystemInfo>();
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->text, "Interrupted");
  EXPECT_TRUE(notice->notice);
  // The start time is cleared so that it cannot carry over into the next turn.
  EXPECT_FALSE(s.turn_started.has_value());
  // Stopped before the first token: the notice instead of "No response from model".
  AppState e;
  e.history.add_prompt("q");
  turn_finish::finish(e, {}, true);
  ASSERT_EQ(e.history.cells().size(), 2u);
  EXPECT_EQ(e.history.cells()[1].get_if<SystemInfo>()->text, "Interrupted");
  // A turn that completed keeps its metrics line, which is no notice.
  AppState c;
  c.history.add_prompt("q");
  c.history.add_model_delta("whole answer");
  c.turn_started = Clock::now();
  turn_finish::finish(c, {});
  ASSERT_EQ(c.history.cells().size(), 3u);
  const auto* metrics = c.history.cells()[2].get_if<SystemInfo>();
  ASSERT_NE(metrics, nullptr);
  EXPECT_TRUE(metrics->text.starts_with("✻ Completed in")) << metrics->text;
  EXPECT_FALSE(metrics->notice);
}

TEST(Wait, ClosedSourcesAreLeftOutAndTheTickStillComes) {
  rt::Receiver<tui::Event> erx;
  {
    auto [tx, rx] = rt::unbounded_channel<tui::Event>();
    // Moved out so the receiver outlives the block while its sender is destroyed at the brace.
    erx = std::move(rx);
  }  // closed from the start, like the remote source
  rt::Receiver<PhoneMessage> remote = spawn_poller();
  EngineEventReceiver engine;
  event_poll::Tick tick(5ms, Clock::now() + 5ms);
  wait::Sources src;
  src.terminal = &erx;
  src.remote = &remote;
  src.engine = &engine;
  src.tick = &tick;
  const auto t0 = Clock::now();
  // None of the other sources can deliver anything, so only the tick can end the wait. A closed
  // source taken for a ready one would return early or with another alternative.
  wait::Ready r = wait::next(src);
  EXPECT_TRUE(std::holds_alternative<wait::TickDue>(r));
  // The tick was set to 5 ms slightly before `t0` was read, so the bound is 4 ms to allow for that
  // gap.
  EXPECT_GE(Clock::now() - t0, 4ms);
}

}  // namespace
}  // namespace vesk::repl::loop::run
