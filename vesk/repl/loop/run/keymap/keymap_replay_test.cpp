// Key replay without a terminal: bytes a tmux pane really sent (testdata/tmux_keys.tsv) go
// through the decoder, route and the handlers into an application state, on a hand-driven
// clock. Each table row is one scenario of the session's keys.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "testkit/temp_home.h"
#include "vesk/console/interrupt.h"
#include "vesk/provider/stream_abort.h"
#include "vesk/repl/loop/run/keymap/clock.h"
#include "vesk/repl/loop/run/keymap/dispatch.h"
#include "vesk/repl/loop/run/keymap/handlers.h"
#include "vesk/repl/loop/run/keymap/spec.h"
#include "vesk/repl/rendering/tui_prefs.h"
#include "vesk/tui/input.h"

namespace vesk::repl::loop::run::keymap {
namespace {

using namespace std::chrono_literals;

// The table is read on the first call and kept for the whole process, so later tests share one map
// and do not open the file again.
const std::map<std::string, std::string>& tmux_keys() {
  static const std::map<std::string, std::string> keys = [] {
    std::map<std::string, std::string> m;
    std::ifstream in(std::string(QETA_SOURCE_DIR) +
                     "/vesk/repl/loop/run/keymap/testdata/tmux_keys.tsv");
    std::string line;
    while (std::getline(in, line)) {
      // Blank lines and lines starting with '#' carry no key.
      if (line.empty() || line[0] == '#') continue;
      const auto tab = line.find('\t');
      std::string bytes;
      // After the tab come hex digits, two to a byte: "1b5b41" becomes ESC, '[' and 'A'. The bound
      // i + 1 < size leaves out an unpaired last character, so substr yields two digits at each
      // step.
      for (std::size_t i = tab + 1; i + 1 < line.size(); i += 2) {
        bytes += char(std::stoi(line.substr(i, 2), nullptr, 16));
      }
      m[line.substr(0, tab)] = bytes;
    }
    return m;
  }();
  return keys;
}

// An unknown name marks the test as failed and shows the name, then yields no bytes instead of
// dereferencing end(). The test itself runs on, since EXPECT does not return.
std::string key(const std::string& name) {
  auto it = tmux_keys().find(name);
  EXPECT_NE(it, tmux_keys().end()) << name;
  return it == tmux_keys().end() ? std::string() : it->second;
}

// The session's key path on a clock the test moves.
class Replay : public ::testing::Test {
 protected:
  // The callback reads now_ afresh at each call, so a test moves time by changing that one member.
  // now_ is declared before clock_ and so has its value before the callback is installed.
  Replay() : clock_([this] { return now_; }) {}

  // The bytes of one read, decoded and routed; a held-back lone ESC counts as Esc, as the
  // reader's timeout would make it.
  void feed(const std::string& bytes) {
    // One call counts as one read: its events are routed at a single instant of the test clock.
    // Two presses without a wait between them also share that instant, which matters to the burst
    // detection.
    auto events = decoder_.feed(bytes);
    if (decoder_.pending()) {
      auto rest = decoder_.flush();
      events.insert(events.end(), rest.begin(), rest.end());
    }
    for (const tui::Event& e : events) {
      if (auto* k = std::get_if<tui::KeyEvent>(&e)) {
        // A terminal may report a key going down and coming up; dropping the release keeps one
        // keystroke from acting twice.
        if (k->kind != tui::KeyEventKind::Release) dispatch::route(*k, state());
      } else if (auto* p = std::get_if<tui::PasteEvent>(&e)) {
        // A bracketed paste arrives as one event with its text and does not pass through the key
        // bindings.
        paste_event::handle_explicit_paste(state(), p->text);
      }
    }
  }
  void press(const std::string& name) { feed(key(name)); }
  // Time passes; the main loop flushes a burst that went quiet before it waits again.
  void wait(std::chrono::milliseconds d) {
    // The clock moves before the flush so that the flush sees the new time. Tests that check the
    // flush result, or want no flush, change now_ directly.
    now_ += d;
    paste_flush::flush_paste_if_due(state(), now_);
  }
  AppState& state() { return *state_; }
  std::string text() { return composer_text(state()); }
  std::vector<std::string> toast_texts() {
    std::vector<std::string> out;
    for (const auto& t : state().toasts) out.push_back(t.text);
    return out;
  }

  testkit::TempHome home_;
  // Ten hours past the default Instant, so a default time value lies far outside the short windows
  // tested here.
  clock::Instant now_ = clock::Instant{} + 10h;
  clock::ScopedClock clock_;
  tui::InputDecoder decoder_;
  // Held by pointer so that a test can swap in a fresh state between scenarios. The clock, the
  // decoder and the home directory carry over.
  std::unique_ptr<AppState> state_ = std::make_unique<AppState>();
};

// Compares the full list in order, so adding, removing or moving a binding means changing this
// list too. Order counts where bindings share a key: "palette_enter", for example, stands before
// plain "enter".
TEST(KeyMap, RegistryHoldsEveryBindingInConsultationOrder) {
  std::vector<std::string> ids;
  for (const auto& b : spec::bindings()) ids.push_back(b.id);
  const std::vector<std::string> want = {"ctrl_c",
                                         "permission_dialog",
                                         "rewind_nav",
                                         "folder_modal_esc",
                                         "folder_modal_enter",
                                         "folder_modal_ops",
                                         "picker_add_type",
                                         "folder_modal_nav",
                                         "picker_confirm_delete",
                                         "history_search_nav",
                                         "picker_root_ops",
                                         "picker_add_folder",
                                         "picker_favorite",
                                         "picker_backspace",
                                         "picker_char",
                                         "picker_esc",
                                         "f_key_suggestions",
                                         "picker_down",
                                         "picker_up",
                                         "history_search",
                                         "steer_down_edit",
                                         "history_up",
                                         "history_down",
                                         "scroll_down",
                                         "scroll_bottom",
                                         "scroll_up",
                                         "palette_up",
                                         "shift_tab_mode",
                                         "palette_complete",
                                         "palette_enter",
                                         "palette_dismiss",
                                         "palette_down",
                                         "shift_enter",
                                         "enter_force_send",
                                         "enter",
                                         "ctrl_d_exit",
                                         "provider_picker_nav",
                                         "provider_picker_enter",
                                         "picker_enter",
                                         "provider_picker_esc",
                                         "command_palette_toggle",
                                         "esc_unqueue",
                                         "esc_double_rewind",
                                         "diff_zone_nav",
                                         "esc_default",
                                         "toggle_docks",
                                         "toggle_tool",
                                         "char_input",
                                         "toggle_layout_mode",
                                         "toggle_render_mode",
                                         "backspace",
                                         "ctrl_s_stash"};
  EXPECT_EQ(ids, want);
}

TEST_F(Replay, CtrlCDoublePress) {
  press("ctrl_c");
  EXPECT_EQ(toast_texts(), std::vector<std::string>{"Press Ctrl+C again to exit"});
  now_ += 800ms;  // inclusive
  press("ctrl_c");
  EXPECT_TRUE(state().should_quit);

  // Both fields are reset so that the next press counts as a first one again.
  state().should_quit = false;
  state().last_ctrl_c.reset();
  press("ctrl_c");
  // 900 ms is past the 800 ms window, so the second press starts over instead of quitting.
  now_ += 900ms;
  press("ctrl_c");
  EXPECT_FALSE(state().should_quit);
  // One toast from the first pair, whose second press quit without one, and two from the late
  // pair.
  EXPECT_EQ(toast_texts().size(), 3u);  // the toast again
}

TEST_F(Replay, CtrlCDuringATurnInterrupts) {
  // The interrupt flag is global to the process, so it is cleared before the test and again at its
  // end to keep it out of other tests.
  repl::input::clear_interrupt();
  std::atomic<bool> started{false};
  std::atomic<bool> aborted{false};
  // The worker runs until its stop token is triggered. That lets aborted prove that Ctrl+C reached
  // the running stream and did not merely set the flag.
  provider::stream_abort::spawn([&](std::stop_token st) {
    started = true;
    while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
    aborted = true;
  });
  // Waits on real time, up to about two seconds, because the worker thread does not follow the
  // test clock. Pressing before it has started would prove nothing about a running stream.
  for (int i = 0; i < 2000 && !started; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(started);
  state().busy = true;
  press("ctrl_c");
  EXPECT_TRUE(repl::input::INTERRUPT_REQUESTED.load());
  for (int i = 0; i < 2000 && !aborted; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(aborted);
  EXPECT_TRUE(toast_texts().empty());
  // 100 ms is well inside the double-press window, so with no turn running this second press would
  // quit.
  now_ += 100ms;
  press("ctrl_c");  // again: interrupts again, never quits
  EXPECT_FALSE(state().should_quit);
  repl::input::clear_interrupt();
}

// Null both when nothing is pending and when the pending action is of another kind, so one
// ASSERT_TRUE covers both before the result is dereferenced.
template <class T>
const T* pending_as(const AppState& s) {
  return s.pending ? s.pending->get_if<T>() : nullptr;
}

// Counts the rows that show queued messages in the history, so tests can check that they come and
// go together with the entries of steer_queue.
std::size_t queued_rows(const AppState& s) {
  std::size_t n = 0;
  for (const auto& c : s.history.cells()) n += c.is<QueuedRow>() ? 1 : 0;
  return n;
}

TEST_F(Replay, EscEscOpensTheRewindListOnTheLastPrompt) {
  state().history.add_prompt("first");
  state().history.add_prompt("second");
  // A single Esc opens nothing; it only starts the pair that the press 300 ms later completes.
  press("esc");
  EXPECT_FALSE(state().rewind);
  now_ += 300ms;
  press("esc");
  ASSERT_TRUE(state().rewind);
  ASSERT_EQ(state().rewind->entries.size(), 2u);
  // Entries count from 0, so 1 is "second", the latest prompt.
  EXPECT_EQ(state().rewind->selected, 1u);
  // The list's own keys: Up at the first entry stays, Enter queues the rewind to that prompt.
  press("up");
  press("up");
  EXPECT_EQ(state().rewind->selected, 0u);
  // Moves down again from entry 0 to entry 1, which is why the queued rewind names prompt 1 below.
  press("j");
  press("enter");
  EXPECT_FALSE(state().rewind);
  ASSERT_TRUE(pending_as<PendingAsync::Rewind>(state()));
  EXPECT_EQ(pending_as<PendingAsync::Rewind>(state())->prompt, 1u);
}

TEST_F(Replay, EscEscWithoutPromptsAndTooSlow) {
  press("esc");
  // 801 ms is too long for a pair, so the second Esc becomes the first of a new one. The third,
  // 100 ms later, completes it, and with no prompts the result is a toast instead of a list.
  now_ += 801ms;
  press("esc");
  EXPECT_FALSE(state().rewind);
  EXPECT_TRUE(state().toasts.empty());
  now_ += 100ms;
  press("esc");
  EXPECT_FALSE(state().rewind);
  EXPECT_EQ(toast_texts(), std::vector<std::string>{"No prompts to rewind"});
}

TEST_F(Replay, EscDuringATurnUnqueuesThenInterrupts) {
  repl::input::clear_interrupt();
  state().busy = true;
  state().push_steer("one", SteerTier::Queued);
  state().push_steer("two", SteerTier::Queued);
  ASSERT_EQ(queued_rows(state()), 2u);
  // The first Esc empties the whole queue, both messages and their rows, with a single toast, and
  // leaves the turn running. With nothing left to remove, the next Esc interrupts.
  press("esc");
  EXPECT_TRUE(state().steer_queue.empty());
  EXPECT_EQ(queued_rows(state()), 0u);
  EXPECT_EQ(toast_texts(), std::vector<std::string>{"Queued message removed"});
  EXPECT_FALSE(repl::input::INTERRUPT_REQUESTED.load());
  press("esc");
  EXPECT_TRUE(repl::input::take_interrupt());
}

TEST_F(Replay, EscIdlePullsQueuedTextBack) {
  state().push_steer("a", SteerTier::Queued);
  state().push_steer("b", SteerTier::Steer);
  state().push_steer("c", SteerTier::Queued);
  // With no turn running, the queued texts return to the composer in queue order, joined by line
  // breaks, whichever tier they had.
  press("esc");
  EXPECT_EQ(text(), "a\nb\nc");
  EXPECT_TRUE(state().composer.steer);
  EXPECT_FALSE(state().composer.idle);
  EXPECT_EQ(queued_rows(state()), 0u);
}

TEST_F(Replay, EnterRightAfterAPasteInsertsALineBreak) {
  // The guard after a paste lasts 80 ms with the end excluded: at 79 ms Enter still adds a line
  // break, at 80 ms it submits.
  struct Case {
    std::chrono::milliseconds gap;
    bool submits;
  } cases[] = {{0ms, false}, {50ms, false}, {79ms, false}, {80ms, true}, {100ms, true}};
  for (const Case& c : cases) {
    state_ = std::make_unique<AppState>();
    // ESC[200~ and ESC[201~ are the marks of bracketed paste. The CR LF between the words must
    // reach the composer as a single line break.
    feed("\x1b[200~hello\r\nworld\x1b[201~");
    EXPECT_EQ(text(), "hello\nworld");
    wait(c.gap);
    press("enter");
    if (c.submits) {
      ASSERT_TRUE(pending_as<PendingAsync::Submit>(state())) << c.gap.count();
      EXPECT_EQ(pending_as<PendingAsync::Submit>(state())->text, "hello\nworld");
    } else {
      EXPECT_FALSE(state().pending) << c.gap.count();
      EXPECT_EQ(text(), "hello\nworld\n") << c.gap.count();
    }
  }
}

TEST_F(Replay, ABurstOfKeysIsOnePasteAndItsEnterDoesNotSubmit) {
  // Three characters 2 ms apart: the first at once, the others together after a quiet gap.
  press("a");
  EXPECT_EQ(text(), "a");
  wait(2ms);
  press("b");
  wait(2ms);
  press("x");
  EXPECT_EQ(text(), "a");
  // 8 ms after the last key the burst is still held; the ninth millisecond below makes it due.
  wait(8ms);
  EXPECT_EQ(text(), "a");
  // Changed by hand because wait() would flush the burst itself and drop the result that the next
  // check needs.
  now_ += 1ms;
  // The "a" was shown at once, so the flushed paste holds just the two collected characters.
  EXPECT_EQ(paste_flush::flush_paste_if_due(state(), now_),
            paste::FlushResult{paste::FlushPaste{"bx"}});
  EXPECT_EQ(text(), "abx");
  // The flush also arms the paste guard, as an explicit paste does.
  EXPECT_TRUE(state().paste_guard.last_paste.has_value());

  // A pasted line read in one piece, its line break right behind it.
  state_ = std::make_unique<AppState>();
  // Joined into one read, the letters and Enter fall on the same instant, so Enter counts as part
  // of the burst and breaks the line instead of submitting.
  feed(key("hello") + key("enter"));
  EXPECT_FALSE(state().pending);
  EXPECT_EQ(text(), "hello\n");

  // Typing at human speed never collects.
  state_ = std::make_unique<AppState>();
  for (const char* k : {"a", "b"}) {
    press(k);
    wait(50ms);
  }
  EXPECT_EQ(text(), "ab");
  // With no paste recorded, a following Enter is free to submit.
  EXPECT_FALSE(state().paste_guard.last_paste.has_value());
}

TEST_F(Replay, ShiftEnterInsertsALineBreak) {
  press("x");
  // Lets the "x" settle, so the line break below comes from Shift+Enter and not from the burst
  // rule.
  wait(50ms);
  // The CSI u form of a key: 13 is Enter, and modifier value 2 means Shift, as the field is one
  // plus the modifier bits.
  feed("\x1b[13;2u");
  EXPECT_EQ(text(), "x\n");
  EXPECT_FALSE(state().pending);
  state().busy = true;  // also during a turn
  feed("\x1b[13;2u");
  EXPECT_EQ(text(), "x\n\n");
}

TEST_F(Replay, BackslashEnterContinuesTheLine) {
  for (const char* k : {"a", "\\"}) {
    feed(k);
    wait(50ms);
  }
  press("enter");
  EXPECT_FALSE(state().pending);
  // The backslash is gone: Enter replaced it with the line break.
  EXPECT_EQ(text(), "a\n");
  press("b");
  wait(50ms);
  press("enter");
  ASSERT_TRUE(pending_as<PendingAsync::Submit>(state()));
  EXPECT_EQ(pending_as<PendingAsync::Submit>(state())->text, "a\nb");
  // A backslash inside the text is only text; during a turn the rule holds as well.
  state_ = std::make_unique<AppState>();
  state().busy = true;
  state().composer.set_text("x\\y\\");
  press("enter");
  EXPECT_EQ(text(), "x\\y\n");
  // Although a turn is running, nothing was queued: the continuation rule comes before sending.
  EXPECT_TRUE(state().steer_queue.empty());
}

TEST_F(Replay, CtrlDOnTheEmptyComposerExits) {
  state().composer.set_text("draft");
  // Byte 0x04 is what a terminal sends for Ctrl+D. With a draft present it must neither quit nor
  // change the text.
  feed("\x04");
  EXPECT_FALSE(state().should_quit);
  EXPECT_EQ(text(), "draft");
  state().composer.clear();
  feed("\x04");
  EXPECT_TRUE(state().should_quit);
  // During a turn the turn is stopped on the way out.
  state_ = std::make_unique<AppState>();
  state().busy = true;
  // Cleared first, so the interrupt found below can only come from this key press.
  repl::input::clear_interrupt();
  feed("\x04");
  EXPECT_TRUE(state().should_quit);
  EXPECT_TRUE(repl::input::take_interrupt());
}

TEST_F(Replay, EnterSubmitsQueuesAndSteers) {
  for (const char* k : {"y", "a"}) {
    press(k);
    // The pause keeps the letters from being collected as a paste, after which Enter would add a
    // line break.
    wait(50ms);
  }
  press("enter");
  ASSERT_TRUE(pending_as<PendingAsync::Submit>(state()));
  EXPECT_EQ(state().input_history, std::vector<std::string>{"ya"});
  state().composer.set_text("ya");
  press("enter");  // the same text is not kept twice
  EXPECT_EQ(state().input_history.size(), 1u);

  // A turn has just started: text steers it.
  state_ = std::make_unique<AppState>();
  state().busy = true;
  // Set by hand to put the composer in the state of a turn that has just begun, where text is sent
  // as a steer.
  state().composer.steer = true;
  state().composer.set_text("steer me");
  press("enter");
  EXPECT_EQ(state().steer_queue, (std::vector<SteerItem>{{"steer me", SteerTier::Steer}}));
  // After an Enter on the empty composer, text waits for the answer instead.
  state_ = std::make_unique<AppState>();
  state().busy = true;
  state().composer.steer = true;
  // With the composer and the queue both empty, Enter sends nothing but switches from steer to
  // idle. That is why "later" is queued for after the response.
  press("enter");
  EXPECT_FALSE(state().composer.steer);
  EXPECT_TRUE(state().composer.idle);
  state().composer.set_text("later");
  press("enter");
  EXPECT_EQ(state().steer_queue, (std::vector<SteerItem>{{"later", SteerTier::Queued}}));
  EXPECT_EQ(queued_rows(state()), 1u);
  EXPECT_EQ(toast_texts(), (std::vector<std::string>{"Queued \u2014 sends after response"}));
  EXPECT_FALSE(state().pending);
  // An empty composer with queued text: Enter interrupts so the queue goes out now.
  repl::input::clear_interrupt();
  // Queueing "later" emptied the composer, so this Enter meets an empty composer with one message
  // waiting. Unlike the earlier empty Enter, it interrupts.
  press("enter");
  EXPECT_TRUE(repl::input::take_interrupt());
  EXPECT_EQ(state().toasts.back().text, "Interrupted \u2014 sending queued message now");
}

TEST_F(Replay, SlashCommandsByEnter) {
  // Near misses are part of the table. "/exit " with a trailing blank is passed on as an ordinary
  // slash line, while "  /model " is recognised despite its blanks. "/arx" must not be taken for
  // "/ar" with an argument.
  struct Case {
    std::string text;
    bool busy;
    std::size_t tag;  // PendingAsync kind, or 99 for none
    std::string slash;
  } cases[] = {
      {"/exit", false, 4, ""},
      {"/exit ", false, 2, "/exit "},
      {"  /model ", false, 5, ""},
      {"/models", false, 5, ""},
      {"/provider", false, 7, ""},
      {"/ar openai", false, 3, ""},
      {"/auto-route x", false, 3, ""},
      {"/arx", false, 2, "/arx"},
      {"/settings", false, 2, "/settings"},
      {"/tools", true, 99, ""},
      {"/help", true, 2, "/help"},  // an admin command interrupts the turn and waits
  };
  for (const Case& c : cases) {
    state_ = std::make_unique<AppState>();
    state().busy = c.busy;
    state().composer.set_text(c.text);
    press("enter");
    // A command accepted during a turn must also have raised the interrupt, or it would wait for
    // the turn to end by itself.
    if (c.busy && c.tag != 99) {
      EXPECT_TRUE(repl::input::take_interrupt()) << c.text;
    }
    if (c.tag == 99) {
      EXPECT_FALSE(state().pending) << c.text;
      // The blocked command stays in the composer, so the user can send it again after the turn.
      EXPECT_EQ(text(), c.text);
      EXPECT_EQ(state().toasts.back().text,
                "Blocked during turn \u2014 wait or use an admin command");
      continue;
    }
    ASSERT_TRUE(state().pending) << c.text;
    EXPECT_EQ(state().pending->tag(), c.tag) << c.text;
    // Checked for rows whose pending action is a slash line; the other kinds carry no line to
    // compare.
    if (auto* sl = pending_as<PendingAsync::Slash>(state())) {
      EXPECT_EQ(sl->line, c.slash);
    }
    // Leaving the session adds neither a recall entry nor a prompt cell.
    if (c.tag == 4) {
      EXPECT_TRUE(state().input_history.empty());
      EXPECT_TRUE(state().history.empty());
    }
  }
}

TEST_F(Replay, HistoryBrowsing) {
  state().scroll = 10;
  press("up");  // nothing to recall: scrolls instead
  // One Up scrolls by three, from 10 to 7, and stops following the newest output.
  EXPECT_EQ(state().scroll, 7);
  EXPECT_FALSE(state().auto_scroll);
  state().input_history = {"one", "two"};
  press("up");
  EXPECT_EQ(text(), "two");
  press("up");
  press("up");  // stays on the first entry
  EXPECT_EQ(text(), "one");
  press("down");
  EXPECT_EQ(text(), "two");
  press("down");  // past the last: empty, browsing ends
  EXPECT_EQ(text(), "");
  EXPECT_FALSE(state().history_idx);
  state().scroll = 65530;
  press("pagedown");
  // 65535 is the largest 16-bit value: a page down from 65530 must stop there and not wrap round
  // to the top.
  EXPECT_EQ(state().scroll, 65535);
}

TEST_F(Replay, SteerRecallDuringATurn) {
  state().busy = true;
  // An older input is present on purpose: during a turn, Up must prefer the queued messages to it.
  state().input_history = {"old"};
  state().push_steer("q1", SteerTier::Queued);
  state().push_steer("q2", SteerTier::Queued);
  // Takes back the newest queued message, which leaves the queue along with its row, so it cannot
  // be sent and edited at once.
  press("up");
  EXPECT_EQ(text(), "q2");
  EXPECT_TRUE(state().composer.steer);
  EXPECT_EQ(queued_rows(state()), 1u);
  // Emptied first, so the text seen after Down is the recalled message alone.
  state().composer.clear();
  press("down");
  EXPECT_EQ(text(), "q1");
  EXPECT_TRUE(state().steer_queue.empty());
}

TEST_F(Replay, ReverseSearch) {
  // The newest entry is last and the search runs backwards, ignoring case. For "ab" it finds "ab
  // third", then "xAB second".
  state().input_history = {"ab first", "other", "xAB second", "ab third", "none"};
  press("ctrl_r");
  ASSERT_TRUE(state().rev_search);
  press("a");
  press("b");
  EXPECT_EQ(text(), "ab third");
  // Pressed again during a search, the key skips one more match towards the older entries.
  press("ctrl_r");
  EXPECT_EQ(text(), "xAB second");
  // A changed query starts again at the newest match, so skip returns to 0.
  press("backspace");
  EXPECT_EQ(state().rev_search->query, "a");
  EXPECT_EQ(state().rev_search->skip, 0u);
  // Esc drops the preview and leaves the composer empty, as it was before the search.
  press("esc");
  EXPECT_FALSE(state().rev_search);
  EXPECT_EQ(text(), "");
  press("ctrl_r");
  press("n");
  press("enter");  // keeps the previewed entry, sends nothing
  EXPECT_FALSE(state().rev_search);
  EXPECT_EQ(text(), "none");
  EXPECT_FALSE(state().pending);
}

TEST_F(Replay, FunctionKeySuggestions) {
  state().suggestions = std::vector<std::string>{"only one"};
  press("f2");  // beyond the list: consumed, nothing changes
  EXPECT_TRUE(state().suggestions);
  EXPECT_FALSE(state().pending);
  // The same key is tried during a turn and after it, so the missing submit is due to busy and not
  // to the list.
  state().busy = true;  // suppressed while streaming
  press("f1");
  EXPECT_FALSE(state().pending);
  state().busy = false;
  // Switched off beforehand, so the last check can show that submitting a suggestion turns it on
  // again.
  state().auto_scroll = false;
  press("f1");
  ASSERT_TRUE(pending_as<PendingAsync::Submit>(state()));
  EXPECT_EQ(pending_as<PendingAsync::Submit>(state())->text, "only one");
  EXPECT_FALSE(state().suggestions);
  EXPECT_TRUE(state().auto_scroll);
}

TEST_F(Replay, StashAndRestore) {
  namespace stash = rendering::tui_prefs::stash;
  std::filesystem::create_directories(home_.path() / ".vesk");
  // Cleared so that the press can be seen to set it, even though there is nothing to stash or
  // restore.
  state().dirty = false;
  press("ctrl_s");  // empty and nothing stashed
  EXPECT_TRUE(state().toasts.empty());
  EXPECT_TRUE(state().dirty);
  state().composer.set_text("draft\ntwo");
  press("ctrl_s");
  EXPECT_EQ(text(), "");
  // The draft is kept twice, in the state and in the stored preferences. Restoring must clear
  // both, or the old draft could come back later.
  EXPECT_EQ(state().composer_stash, "draft\ntwo");
  EXPECT_EQ(stash::load_composer_stash(), "draft\ntwo");
  press("ctrl_s");
  EXPECT_EQ(text(), "draft\ntwo");
  EXPECT_FALSE(state().composer_stash);
  EXPECT_FALSE(stash::load_composer_stash());
  EXPECT_EQ(toast_texts(), (std::vector<std::string>{"Draft stashed", "Draft restored"}));
}

TEST_F(Replay, PermissionAnswersAfterTheGraceTime) {
  struct Case {
    std::string key;
    std::optional<permissions::PromptChoice> want;
  } cases[] = {
      {"y", permissions::PromptChoice::AllowOnce},
      {"shift_y", permissions::PromptChoice::AllowOnce},
      {"a", permissions::PromptChoice::AllowAlways},
      {"shift_a", permissions::PromptChoice::AllowAlways},
      {"n", permissions::PromptChoice::Deny},
      {"enter", permissions::PromptChoice::Deny},
      {"esc", permissions::PromptChoice::Deny},
      {"x", std::nullopt},
  };
  for (const Case& c : cases) {
    state_ = std::make_unique<AppState>();
    // The dialog takes the sending end and the test keeps the receiver, so an answer can be read
    // here just as the waiting tool call would get it.
    auto [tx, rx] = rt::unbounded_channel<permissions::PromptChoice>();
    PermissionDialogState d;
    d.summary = "bash: ls";
    d.reply = std::move(tx);
    // Taken from the test clock, since the grace time is measured from this moment.
    d.opened_at = now_;
    state().permission_dialog = std::move(d);
    // Within 250 ms the key is taken as typing, not as an answer.
    now_ += 200ms;
    press(c.key);
    EXPECT_TRUE(state().permission_dialog) << c.key;
    EXPECT_FALSE(rx.try_recv()) << c.key;
    // The first press went past the dialog and may have typed a letter or submitted. Clearing both
    // lets the later checks see the second press alone.
    state().composer.clear();
    state().pending.reset();
    // 200 ms and 50 ms make exactly 250 ms, the first moment at which a key counts as an answer.
    now_ += 50ms;
    press(c.key);
    if (c.want) {
      EXPECT_FALSE(state().permission_dialog) << c.key;
      auto got = rx.try_recv();
      ASSERT_TRUE(got) << c.key;
      EXPECT_EQ(*got, *c.want) << c.key;
    } else {
      // "x" is no answer, so the dialog stays open and the letter goes to the composer.
      EXPECT_TRUE(state().permission_dialog) << c.key;
      EXPECT_EQ(text(), "x");
    }
  }
  // Ctrl+C is never held back: it interrupts the turn at once.
  repl::input::clear_interrupt();
  state_ = std::make_unique<AppState>();
  state().busy = true;
  state().permission_dialog.emplace();
  // Opened at the current instant, so the grace time is still running when Ctrl+C arrives.
  state().permission_dialog->opened_at = now_;
  press("ctrl_c");
  EXPECT_TRUE(repl::input::take_interrupt());
}

TEST_F(Replay, RebindingHistorySearchFreesCtrlRForTheDiffZone) {
  // The result text holds two hunks, which gives the diff zone two entries for the cursor to move
  // between.
  state().history.add_tool_result("edit", "a.txt",
                                  "@@ -1,1 +1,1 @@\n-a\n+b\n@@ -5,1 +5,1 @@\n-c\n+d\n", false);
  ASSERT_NE(state().history.last_diff_zone_mut(), nullptr);
  press("ctrl_r");
  EXPECT_TRUE(state().rev_search);  // the default: reverse search
  press("esc");
  // Written in the middle of the session: the new bindings must apply to the following keys
  // without a restart. Moving history search and the palette away leaves Ctrl+R and Ctrl+P to the
  // diff zone.
  testkit::write_file(home_.path() / ".vesk" / "tui.toml",
                      "[tui.keybindings]\nhistory_search = \"ctrl+t\"\n"
                      "command_palette = \"ctrl+k\"\n");
  // Ctrl+N moves the cursor to the second hunk, index 1, so the rejection lands there.
  press("ctrl_n");
  press("ctrl_r");  // now the diff zone's reject key
  EXPECT_FALSE(state().rev_search);
  const DiffZone* z = state().history.last_diff_zone_mut();
  EXPECT_EQ(z->cursor, 1u);
  EXPECT_EQ(z->hunks[1].decision, HunkDecision::Rejected);
  // Ctrl+P goes back to index 0 and no longer opens the palette; Ctrl+Y then accepts that hunk.
  press("ctrl_p");
  press("ctrl_y");
  EXPECT_EQ(z->hunks[0].decision, HunkDecision::Accepted);
  feed("\x14");  // Ctrl+T
  EXPECT_TRUE(state().rev_search);
}

TEST_F(Replay, ViewTogglesWriteThePreferences) {
  namespace prefs = rendering::tui_prefs;
  std::filesystem::create_directories(home_.path() / ".vesk");
  press("alt_1");
  EXPECT_EQ(state().docks_visible, 1);
  // Checked in the state and in the stored preferences, because a toggle has to update both.
  EXPECT_EQ(prefs::io::get_int("docks_visible"), 1);
  press("ctrl_f");
  EXPECT_TRUE(state().focus_layout);
  EXPECT_EQ(prefs::io::get_str("layout_mode"), "focus");
  press("ctrl_g");
  EXPECT_EQ(prefs::io::get_str("render_mode"), "raw");
  press("ctrl_p");
  EXPECT_TRUE(state().palette_open);
  EXPECT_EQ(toast_texts(), (std::vector<std::string>{"dock todo: on", "layout: focus",
                                                     "render: raw", "command palette: open"}));
  // Two docks on one key: only the first toggles.
  testkit::write_file(home_.path() / ".vesk" / "tui.toml",
                      "[tui.docks]\nquestion = \"alt+9\"\nrevert = \"alt+9\"\n");
  // The literal is split because a hex escape takes as many hex digits as follow: "\x1b9" would be
  // read as one escape. ESC followed by a character is how terminals send Alt with that key.
  feed(
      "\x1b"
      "9");
  // Going from 1 to 3 adds just the value 2 to the dock already on, so one of the two docks
  // sharing the key was toggled.
  EXPECT_EQ(state().docks_visible, 3);
}

TEST_F(Replay, UnboundKeysChangeNothing) {
  state().dirty = false;
  // Decoded here instead of through feed, which would discard the return value of route that this
  // test checks.
  auto events = decoder_.feed(key("alt_x"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(dispatch::route(std::get<tui::KeyEvent>(events[0]), state()));
  EXPECT_FALSE(state().dirty);
  press("ctrl_o");  // no tool result: passed on
  EXPECT_FALSE(state().dirty);
}

TEST_F(Replay, DroppedFileByEnter) {
  testkit::TempDir files;
  // The blank and the capital extension are deliberate: the quoted path must be unwrapped whole,
  // and the image recognised whatever the case of its suffix.
  const auto png = files.path() / "shot one.PNG";
  testkit::write_file(png, "x");
  state().composer.set_text("'" + png.string() + "'");
  press("enter");
  ASSERT_TRUE(pending_as<PendingAsync::SubmitImage>(state()));
  EXPECT_EQ(pending_as<PendingAsync::SubmitImage>(state())->path, png.string());
  // A dropped image is not kept as text to recall with Up.
  EXPECT_TRUE(state().input_history.empty());
  state().composer.set_text(files.path().string());  // a directory: the slash path takes it
  press("enter");
  ASSERT_TRUE(pending_as<PendingAsync::Slash>(state()));
  EXPECT_EQ(pending_as<PendingAsync::Slash>(state())->line, files.path().string());
}

TEST_F(Replay, TerminalPasteGoesToTheOpenFolderModal) {
  state().composer.set_text("keep");
  state().folder_modal.emplace();
  // The carriage return inside the paste reaches the modal as a line break and does not act as an
  // Enter there.
  feed("\x1b[200~/models\r\x1b[201~");
  EXPECT_EQ(state().folder_modal->input.text(), "/models\n");
  EXPECT_EQ(text(), "keep");
  // The paste did not touch the composer, so its guard must stay unset.
  EXPECT_FALSE(state().paste_guard.last_paste);
}

TEST_F(Replay, PaletteKeys) {
  state().composer.set_text("/");  // the list follows what is typed
  // Filled in by hand, so the order is known: index 0 is "/help" and index 1 is "/model".
  state().palette_matches = {{"/help", "help"}, {"/model", "pick"}};
  press("up");  // nothing selected: the last
  EXPECT_EQ(state().palette_selected, 1u);
  press("down");  // past the last: the first
  EXPECT_EQ(state().palette_selected, 0u);
  press("down");
  // Tab completes the selected entry, index 1 after the second Down, replacing the typed "/"
  // without sending it.
  press("tab");
  EXPECT_EQ(text(), "/model");
  EXPECT_TRUE(state().composer.idle);
  press("enter");
  EXPECT_TRUE(pending_as<PendingAsync::OpenModelPicker>(state()));
  EXPECT_EQ(state().history.size(), 1u);  // the prompt cell
  state().composer.set_text("x");
  press("esc");
  EXPECT_TRUE(state().palette_matches.empty());
  EXPECT_FALSE(state().palette_selected);
  EXPECT_EQ(text(), "x");  // the dismissal consumed the Esc
  press("backtab");
  EXPECT_TRUE(pending_as<PendingAsync::ToggleMode>(state()));
}

}  // namespace
}  // namespace vesk::repl::loop::run::keymap
