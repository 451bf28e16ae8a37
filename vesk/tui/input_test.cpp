// The input decoder over byte sequences as terminals send them, and the reader thread's ESC
// time-out.
#include "vesk/tui/input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "testkit/temp_home.h"

namespace vesk::tui {
namespace {

// Feeds byte sequences to the input decoder and compares the events, turned to text by describe(),
// with expected strings. Each call of the helper builds a new decoder, so state carries over
// between the chunks of one call but not from one case to the next. A final flush stands for the
// time-out that ends a wait for more bytes. The last two tests run the reader itself over a pipe
// and take its events from a channel, so they depend on real time.
std::vector<std::string> decode(std::initializer_list<std::string_view> reads, bool flush = false) {
  InputDecoder d;
  std::vector<std::string> out;
  for (std::string_view r : reads)
    for (const Event& e : d.feed(r)) out.push_back(describe(e));
  if (flush)
    for (const Event& e : d.flush()) out.push_back(describe(e));
  return out;
}

class Input : public ::testing::Test {
 protected:
  testkit::TempHome home_;
};

TEST_F(Input, DecodesKeysMouseAndPaste) {
  struct Case {
    // The NUL case gives its length, because a string built from a plain literal would end at the
    // zero byte. Alt+'1' is written as two literals, since "\x1b1" would be read as one longer hex
    // escape.
    std::string bytes;
    // The modifier parameter is one plus a bit set: 2 is Shift, 3 is Alt, 5 is Ctrl. Mouse
    // positions count from 1 on the wire and from 0 in the event, so 3;4 becomes 2,3.
    std::vector<std::string> events;
  } cases[] = {
      {"a", {"key 'a' press"}},
      {"A", {"key Shift+'A' press"}},
      {"\r", {"key Enter press"}},
      {"\x7f", {"key Backspace press"}},
      {"\t", {"key Tab press"}},
      {"\x01", {"key Ctrl+'a' press"}},
      {std::string("\0", 1), {"key Ctrl+Space press"}},
      {"\x1b[A", {"key Up press"}},
      {"\x1bOB", {"key Down press"}},
      {"\x1bOP", {"key F1 press"}},
      {"\x1b[1;5F", {"key Ctrl+End press"}},
      {"\x1b[1;3D", {"key Alt+Left press"}},
      {"\x1b[3~", {"key Delete press"}},
      {"\x1b[5;2~", {"key Shift+PageUp press"}},
      {"\x1b[15~", {"key F5 press"}},
      {"\x1b[24~", {"key F12 press"}},
      {"\x1b[Z", {"key Shift+BackTab press"}},
      {"\x1b"
       "1",
       {"key Alt+'1' press"}},
      {"\x1bx", {"key Alt+'x' press"}},
      {"\x1b\x7f", {"key Alt+Backspace press"}},
      {"\x1b[27u", {"key Esc press"}},
      {"\x1b[13;2u", {"key Shift+Enter press"}},
      {"\x1b[9;2u", {"key Shift+BackTab press"}},
      {"\x1b[97;5u", {"key Ctrl+'a' press"}},
      {"\x1b[97;2u", {"key Shift+'A' press"}},
      {"\x1b[97;1:2u", {"key 'a' repeat"}},
      {"\x1b[97;1:3u", {"key 'a' release"}},
      {"\x1b[1;5:3A", {"key Ctrl+Up release"}},
      {"\x1b[?1u", {}},  // a reply to a flags query
      {"\x1b[<0;3;4M", {"mouse down-left 2,3"}},
      {"\x1b[<0;3;4m", {"mouse up-left 2,3"}},
      {"\x1b[<2;1;1M", {"mouse down-right 0,0"}},
      {"\x1b[<32;5;6M", {"mouse drag-left 4,5"}},
      {"\x1b[<35;5;6M", {"mouse moved 4,5"}},
      {"\x1b[<64;10;5M", {"mouse scroll-up 9,4"}},
      {"\x1b[<65;10;5M", {"mouse scroll-down 9,4"}},
      {"\x1b[<81;2;2M", {"mouse Ctrl+scroll-down 1,1"}},
      {"\x1b[I\x1b[O", {"focus gained", "focus lost"}},
      {"\x1b[200~one\rtwo\x1b[201~", {"paste \"one\\ntwo\""}},
      {"\x1b[200~a\x1b[Ab\r\n\x1b[201~x", {"paste \"a\x1b[Ab\\n\"", "key 'x' press"}},
      {"é日", {"key 'é' press", "key '日' press"}},
      {"ab\x1b[B", {"key 'a' press", "key 'b' press", "key Down press"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(decode({c.bytes}), c.events) << ::testing::PrintToString(c.bytes);
}

TEST_F(Input, SequencesSplitAcrossReadsAreOneEvent) {
  EXPECT_EQ(decode({"\x1b", "[A"}), (std::vector<std::string>{"key Up press"}));
  EXPECT_EQ(decode({"\x1b[1;", "5F"}), (std::vector<std::string>{"key Ctrl+End press"}));
  // The character is three bytes long, and the first read ends after two of them.
  EXPECT_EQ(decode({"\xe6\x97", "\xa5"}), (std::vector<std::string>{"key '日' press"}));
  // Here the end marker of the paste is itself cut in two, so its first half must not be taken as
  // pasted text.
  EXPECT_EQ(decode({"\x1b[200~par", "t\x1b[2", "01~"}),
            (std::vector<std::string>{"paste \"part\""}));
  EXPECT_EQ(decode({"\x1b[<65;1", "0;5M"}), (std::vector<std::string>{"mouse scroll-down 9,4"}));
}

TEST_F(Input, HeldBytesFlushAsTheyStand) {
  EXPECT_EQ(decode({"\x1b"}, true), (std::vector<std::string>{"key Esc press"}));
  EXPECT_EQ(decode({"\x1b["}, true), (std::vector<std::string>{"key Alt+'[' press"}));
  EXPECT_EQ(decode({"\x1bO"}, true), (std::vector<std::string>{"key Alt+Shift+'O' press"}));
  // The unfinished character after ESC gives no event on a flush; the next check completes the
  // same bytes into one Alt key.
  EXPECT_EQ(decode({"\x1b\xe6\x97"}, true), (std::vector<std::string>{"key Esc press"}));
  EXPECT_EQ(decode({"\x1b\xe6\x97", "\xa5"}), (std::vector<std::string>{"key Alt+'日' press"}));
  EXPECT_EQ(decode({"\x1b\x1b"}, true),
            (std::vector<std::string>{"key Esc press", "key Esc press"}));
  InputDecoder d;
  EXPECT_TRUE(d.feed("\x1b").empty());
  EXPECT_TRUE(d.pending());
  d.flush();
  EXPECT_FALSE(d.pending());
  // A paste waits for its end however long it takes.
  EXPECT_TRUE(d.feed("\x1b[200~abc").empty());
  // The open paste does not count as pending, and the flush below must not hand out its first
  // part.
  EXPECT_FALSE(d.pending());
  EXPECT_TRUE(d.flush().empty());
}

// Owns both ends of a pipe; -1 in fds[1] says the test has closed the write end, so the destructor
// does not close it again.
struct Pipe {
  int fds[2];
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~Pipe() {
    close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
  }
  void write(std::string_view s) {
    ASSERT_EQ(::write(fds[1], s.data(), s.size()), ssize_t(s.size()));
  }
};

std::string next(rt::Receiver<Event>& rx) {
  auto e = rx.recv_for(std::chrono::seconds(5));
  return e ? describe(*e) : "<none>";
}

TEST_F(Input, ReaderTimesOutALoneEscButJoinsASplitArrow) {
  Pipe p;
  auto [tx, rx] = rt::unbounded_channel<Event>();
  // Declared after the pipe and the channel, so it is destroyed before them.
  InputReader reader(p.fds[0], p.fds[0], tx, std::chrono::milliseconds(40));
  p.write("\x1b");
  // 5 ms is well inside the 40 ms time-out, so the ESC is still held when the rest arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  p.write("[A");
  EXPECT_EQ(next(rx), "key Up press");
  p.write("\x1b");
  // Waiting for Esc here matters: a 'q' written before the time-out could join the ESC as Alt+'q'.
  EXPECT_EQ(next(rx), "key Esc press");
  p.write("q");
  EXPECT_EQ(next(rx), "key 'q' press");
  // With the write end closed, a read returns 0 for end of input, which arrives as an event with
  // code 0.
  close(p.fds[1]);
  p.fds[1] = -1;
  EXPECT_EQ(next(rx), "read-error 0");
}

TEST_F(Input, ReaderStopsOnRequest) {
  Pipe p;
  auto [tx, rx] = rt::unbounded_channel<Event>();
  InputReader reader(p.fds[0], p.fds[0], tx);
  reader.stop();
  p.write("a");
  EXPECT_FALSE(rx.try_recv().has_value());
}

}  // namespace
}  // namespace vesk::tui
