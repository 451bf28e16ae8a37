// The byte parser over tables of reads and the events they must give, the routing of one read
// (lone Esc, permission answers, chunks with line breaks) and the reader thread over a pipe.
#include "vesk/repl/input/input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "testkit/shell.h"
#include "vesk/console/interrupt.h"
#include "vesk/permissions/prompt.h"

namespace vesk::repl::input {
namespace {
using namespace std::chrono_literals;
using events::Bytes;
using events::Close;
using events::Paste;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<InputEvent> drain(rt::Receiver<InputEvent>& rx) {
  std::vector<InputEvent> out;
  while (auto e = rx.try_recv()) out.push_back(std::move(*e));
  return out;
}

// Each read of `reads` goes through handle_chunk in turn.
std::vector<InputEvent> route(std::initializer_list<std::string_view> reads) {
  auto [tx, rx] = rt::unbounded_channel<InputEvent>();
  parser::Parser p(tx);
  for (auto r : reads) {
    auto b = bytes(r);
    thread::handle_chunk(b, tx, p);
  }
  return drain(rx);
}

TEST(InputParser, ReadsGiveTheirEvents) {
  struct Case {
    const char* name;
    std::vector<std::string_view> reads;
    std::vector<InputEvent> want;
  };
  const std::string ff = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"ESC and a letter together",
       {"\x1b"
        "a"},
       {Bytes{"\x1b"
              "a",
              false, false}}},
      {"two ESCs, then a letter",
       {"\x1b\x1b"
        "b"},
       {Bytes{"\x1b", true, false}, Bytes{"\x1b"
                                          "b",
                                          false, false}}},
      {"CSI arrow", {"\x1b[A"}, {Bytes{"\x1b[A", false, true}}},
      {"SS3 arrow", {"\x1bOA"}, {Bytes{"\x1bOA", false, false}}},
      {"CSI with parameters", {"\x1b[1;5C"}, {Bytes{"\x1b[1;5C", false, true}}},
      {"Insert is a plain CSI", {"\x1b[2~"}, {Bytes{"\x1b[2~", false, true}}},
      {"a paste keeps sequences as text",
       {"\x1b[200~a\x1b[3~b\x1b"
        "xc\x1b[201~"},
       {Paste{"a\x1b[3~b\x1b"
              "xc"}}},
      {"an empty paste sends nothing", {"\x1b[200~\x1b[201~"}, {}},
      {"a paste over several reads",
       {"\x1b[200~one ", "two\r\nthree", "y", "\x1b", "[201~"},
       {Paste{"one two\r\nthreey"}}},
      {"invalid UTF-8 in a paste",
       {"\x1b[200~a\xff"
        "b\xc3\x1b[201~"},
       {Paste{"a" + ff + "b" + ff}}},
      {"shift+enter report", {"\x1b[13;2u"}, {Bytes{"\n", false, false}}},
      {"plain enter report", {"\x1b[13u"}, {Bytes{"\r", false, false}}},
      {"ctrl+enter report", {"\x1b[13;5u"}, {Bytes{"\r", true, false}}},
      {"alt+enter report", {"\x1b[13;3u"}, {Bytes{"\r", false, true}}},
      {"ctrl+alt+enter report", {"\x1b[13;7u"}, {Bytes{"\r", true, true}}},
      {"a high modifier", {"\x1b[+13;9u"}, {Bytes{"\r", true, false}}},
      {"a bad modifier counts as none", {"\x1b[13;+u"}, {Bytes{"\r", false, false}}},
      {"other key reports pass as they are", {"\x1b[97;5u"}, {Bytes{"\x1b[97;5u", false, true}}},
      {"a malformed code passes as it is", {"\x1b[1+3;2u"}, {Bytes{"\x1b[1+3;2u", false, true}}},
      {"OSC ended by BEL is dropped", {"\x1b]0;title\x07z"}, {Bytes{"z", false, false}}},
      {"DCS ended by ST is dropped", {"\x1bPq#0\x1b\\z"}, {Bytes{"z", false, false}}},
      {"APC is dropped", {"\x1b_x\x07"}, {}},
      {"two-byte character typed", {"é"}, {Bytes{"é", false, false}}},
      {"a character split over reads", {"\xe2\x82", "\xac"}, {Bytes{"€", false, false}}},
      {"a stray continuation byte",
       {"\x80"
        "a"},
       {Bytes{ff, false, false}, Bytes{"a", false, false}}},
      {"a cut-off character",
       {"\xe2\x82"
        "a"},
       {Bytes{ff, false, false}, Bytes{"a", false, false}}},
      {"control bytes", {"\x03"}, {Bytes{"\x03", true, false}}},
      {"tab is a control byte", {"\t"}, {Bytes{"\t", true, false}}},
      {"CR alone is not", {"\r"}, {Bytes{"\r", false, false}}},
      {"a chunk with a line break is one event",
       {"ab\rc\xff"},
       {Bytes{"ab\rc" + ff, false, false}}},
      {"a chunk without one is parsed",
       {"ab"},
       {Bytes{"a", false, false}, Bytes{"b", false, false}}},
      {"an ESC chunk with a line break is parsed",
       {"\x1b[A\r"},
       {Bytes{"\x1b[A", false, true}, Bytes{"\r", false, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = rt::unbounded_channel<InputEvent>();
    parser::Parser p(tx);
    for (auto r : c.reads) {
      auto b = bytes(r);
      thread::handle_chunk(b, tx, p);
    }
    EXPECT_EQ(drain(rx), c.want);
    EXPECT_EQ(p.state, parser::ParserState::Normal);
  }
}

TEST(InputParser, AParseThatNeverEndsKeepsCollecting) {
  auto [tx, rx] = rt::unbounded_channel<InputEvent>();
  parser::Parser p(tx);
  p.feed(bytes("\x1b[200~abc\x1b[2"));
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_EQ(p.state, parser::ParserState::CsiInPaste);
  p.feed(bytes("01~"));
  EXPECT_EQ(drain(rx), (std::vector<InputEvent>{Paste{"abc"}}));
}

TEST(InputRouting, ALoneEscInterruptsAndSendsNothing) {
  repl::input::clear_interrupt();
  EXPECT_TRUE(route({"\x1b"}).empty());
  EXPECT_TRUE(repl::input::take_interrupt());
  // A second read continues normally: the ESC left nothing in the parser.
  EXPECT_EQ(route({"\x1b", "q"}), (std::vector<InputEvent>{Bytes{"q", false, false}}));
  repl::input::clear_interrupt();
}

TEST(InputRouting, CtrlCInterruptsOnlyWhileATurnRuns) {
  repl::input::clear_interrupt();
  // At the prompt it is the editor's key.
  EXPECT_EQ(route({"\x03"}), (std::vector<InputEvent>{Bytes{"\x03", true, false}}));
  EXPECT_FALSE(repl::input::take_interrupt());
  // During a turn it interrupts, and the editor never sees it.
  thread::set_turn_running(true);
  EXPECT_TRUE(route({"\x03"}).empty());
  EXPECT_TRUE(repl::input::take_interrupt());
  // Other control keys typed during a turn still wait for the editor.
  EXPECT_EQ(route({"\x15"}), (std::vector<InputEvent>{Bytes{"\x15", true, false}}));
  EXPECT_FALSE(repl::input::take_interrupt());
  thread::set_turn_running(false);
  EXPECT_EQ(route({"\x03"}), (std::vector<InputEvent>{Bytes{"\x03", true, false}}));
  EXPECT_FALSE(repl::input::take_interrupt());
}

TEST(InputRouting, LettersAnswerAPendingQuestionOnlyAfterTheGuard) {
  namespace prompt = permissions::prompt;
  // Without a question the letter is typed text.
  EXPECT_EQ(route({"y"}), (std::vector<InputEvent>{Bytes{"y", false, false}}));

  auto [tx, rx] = rt::channel<permissions::PromptChoice>(1);
  ::testing::internal::CaptureStdout();
  prompt::install_perm_reply("bash", {{"command", "ls"}}, std::move(tx));
  // Read at once: type-ahead, not an answer; the question keeps waiting.
  EXPECT_EQ(route({"y"}), (std::vector<InputEvent>{Bytes{"y", false, false}}));
  EXPECT_EQ(route({"yes\r"}), (std::vector<InputEvent>{Bytes{"yes\r", false, false}}));
  EXPECT_TRUE(prompt::perm_reply_pending());
  std::this_thread::sleep_for(prompt::kAnswerGuard + 30ms);
  EXPECT_TRUE(route({"A"}).empty());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(rx.try_recv(), permissions::PromptChoice::AllowAlways);
  EXPECT_FALSE(prompt::perm_reply_pending());
  EXPECT_TRUE(out.ends_with("a\n")) << out;
}

TEST(InputReader, SplitSequencesWaitForTheirRestAndEndOfInputClosesOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  repl::input::clear_interrupt();
  auto rx = thread::start_on(fds[0]);
  auto put = [&](std::string_view s) {
    ASSERT_EQ(::write(fds[1], s.data(), s.size()), ssize_t(s.size()));
  };
  // ESC, then the rest of an Up key 10 ms later: one key, no interrupt.
  put("\x1b");
  std::this_thread::sleep_for(10ms);
  put("[A");
  auto e = rx.recv_for(5s);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, (InputEvent{Bytes{"\x1b[A", false, true}}));
  EXPECT_FALSE(repl::input::take_interrupt());
  // ESC with nothing after it is the Esc key.
  put("\x1b");
  EXPECT_TRUE(testkit::eventually([] { return repl::input::take_interrupt(); }, 5s));
  put("x");
  e = rx.recv_for(5s);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, (InputEvent{Bytes{"x", false, false}}));
  ::close(fds[1]);
  e = rx.recv_for(5s);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, (InputEvent{Close{}}));
  auto end = rx.recv_for(5s);
  EXPECT_FALSE(end.has_value());  // the channel ended: no second Close
  ::close(fds[0]);
}

// While a command reads a line itself, the reader hands every read over instead of turning it
// into keys; afterwards typing reaches the line editor again.
TEST(Handover, ACommandReadsItsLineWhileTheReaderRuns) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto rx = thread::start_on(fds[0]);
  auto put = [&](std::string_view s) {
    ASSERT_EQ(::write(fds[1], s.data(), s.size()), ssize_t(s.size()));
  };
  std::optional<std::string> line;
  {
    std::thread reader([&] { line = handover::read_line(); });
    std::this_thread::sleep_for(50ms);
    put("yes\n");
    reader.join();
  }
  EXPECT_EQ(line, "yes");
  EXPECT_FALSE(rx.recv_for(100ms).has_value());  // nothing went to the editor
  put("k");
  auto e = rx.recv_for(5s);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, (InputEvent{Bytes{"k", false, false}}));
  ::close(fds[1]);
  auto c = rx.recv_for(5s);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, (InputEvent{Close{}}));
  ::close(fds[0]);
}

}  // namespace
}  // namespace vesk::repl::input
