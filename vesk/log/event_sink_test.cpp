// The event log's lines: key order per kind, escaping, sequence numbers per sink, file modes,
// and the tap's mapping of engine events.
#include "vesk/log/event_sink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "testkit/temp_home.h"
#include "vesk/log/tap.h"
#include "vesk/log/testing.h"

namespace vesk::log {
namespace {

using testing::masked;
using testing::mode_of;

std::vector<std::string> lines_of(const std::filesystem::path& p) {
  return testing::lines_of(testkit::read_file(p));
}

// Calls the line writer directly with `seq` 7 and `ts` 9, so no file or clock takes part and each
// expected line can be spelled out in full.
TEST(EventSinkLine, EveryKindInSortedKeyOrder) {
  using E = LogEvent;
  // Keys sort by bytes over the shared and the kind's own fields together, so `seq` has no fixed
  // place: in the usage row it follows `reasoning_tokens` but precedes `tokens_in`. A tool call's
  // input is JSON text held as a string, so its quotes come out escaped instead of the object
  // being nested.
  const struct {
    LogEvent event;
    const char* want;
  } cases[] = {
      {{E::Text{"hi"}}, R"({"kind":"text","seq":7,"text":"hi","ts":9})"},
      {{E::Thinking{"hm"}}, R"({"kind":"thinking","seq":7,"text":"hm","ts":9})"},
      {{E::ToolCall{"read", R"({"path":"a"})"}},
       R"({"input":"{\"path\":\"a\"}","kind":"tool_call","name":"read","seq":7,"ts":9})"},
      {{E::ToolResult{"read", "x/y", true}},
       R"({"is_error":true,"kind":"tool_result","seq":7,"tool_name":"read","tool_output":"x/y","ts":9})"},
      {{E::Usage{10, 20, 3}},
       R"({"kind":"usage","reasoning_tokens":3,"seq":7,"tokens_in":10,"tokens_out":20,"ts":9})"},
      {{E::Error{"boom"}}, R"({"kind":"error","message":"boom","seq":7,"ts":9})"},
      {{E::Done{}}, R"({"kind":"done","seq":7,"ts":9})"},
      {{E::Trace{"tools", "call", "d"}},
       R"({"component":"tools","detail":"d","event":"call","kind":"trace","seq":7,"ts":9})"},
      {{E::Teaching{"note"}}, R"({"kind":"teaching","seq":7,"text":"note","ts":9})"},
      {{E::MonitorStart{1, "lbl", "ls"}},
       R"({"command":"ls","id":1,"kind":"monitor_start","label":"lbl","seq":7,"ts":9})"},
      {{E::MonitorDone{2, -1, 2059}},
       R"({"bytes":2059,"code":-1,"id":2,"kind":"monitor_done","seq":7,"ts":9})"},
      {{E::MonitorCancel{3}}, R"({"id":3,"kind":"monitor_cancel","seq":7,"ts":9})"},
  };
  for (const auto& c : cases) {
    std::string line;
    sink::write_line(line, 7, 9, c.event);
    EXPECT_EQ(line, std::string(c.want) + "\n");
    // The hand-built line is the envelope object as the JSON writer sorts and escapes it.
    EXPECT_EQ(line, sink::envelope(7, 9, c.event).dump() + "\n") << c.want;
  }
}

// Pins the exact bytes of the escaping, since a JSON parser would accept several spellings of the
// same text.
TEST(EventSinkLine, EscapesOnlyWhatJsonRequires) {
  // The control-character row gives its length of 6 explicitly. Slash, 0x7f and the two bytes of é
  // pass through unchanged, while the lone 0xff byte becomes the three bytes EF BF BD.
  const struct {
    std::string text;
    const char* want;
  } cases[] = {
      {"say \"hi\"\né", R"("say \"hi\"\né")"},
      {"a/b\\c", R"("a/b\\c")"},
      {std::string("\b\t\f\r\x01\x1f", 6), R"("\b\t\f\r\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"bad \xff byte", "\"bad \xEF\xBF\xBD byte\""},
  };
  for (const auto& c : cases) {
    std::string line;
    sink::write_line(line, 1, 0, LogEvent{LogEvent::Text{c.text}});
    EXPECT_EQ(line, std::string(R"({"kind":"text","seq":1,"text":)") + c.want + ",\"ts\":0}\n");
    // The sole raw line feed is the last byte. Readers split the log on line feeds, so one inside
    // a text would cut the record in two.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

// Opens the same session twice, one sink after the other, and checks what the two runs leave in
// the one file.
TEST(EventSink, SequenceStartsAtOnePerSinkAndAppendsToTheFile) {
  testkit::TempHome home;
  {
    // The inner scope drops the last reference to this sink, so it is destroyed before the session
    // is opened again.
    auto s = EventSink::open("s1");
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->append(LogEvent{LogEvent::Text{"a"}}));
    ASSERT_TRUE((*s)->append(LogEvent{LogEvent::Done{}}));
  }
  // The second sink adds to the file but counts from 1 again, giving `seq` 1, 2, 1. Within one
  // file `seq` therefore does not identify a line.
  auto again = EventSink::open("s1");
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->append(LogEvent{LogEvent::Done{}}));
  const auto dir = home.path() / ".vesk" / "logs";
  const auto lines = lines_of(dir / "s1.jsonl");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(masked(lines[0]), R"({"kind":"text","seq":1,"text":"a","ts":T})");
  EXPECT_EQ(masked(lines[1]), R"({"kind":"done","seq":2,"ts":T})");
  EXPECT_EQ(masked(lines[2]), R"({"kind":"done","seq":1,"ts":T})");
  // The bound is a date in 2020 when read as milliseconds. A time in seconds, around 1.7 billion,
  // would fall far below it, so this also checks the unit.
  const auto ts = nlohmann::json::parse(lines[0])["ts"].get<std::uint64_t>();
  EXPECT_GT(ts, 1'600'000'000'000u);
  // Lines carry whole tool outputs: only the owner may read them.
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "s1.jsonl"), 0600u);
}

TEST(EventSink, LongLinesAndConcurrentWritersStayWhole) {
  testkit::TempHome home;
  auto s = EventSink::open("big");
  ASSERT_TRUE(s);
  // At 100,000 bytes the text is over twelve times the sink's 8192-byte buffer, so one line has to
  // pass through it in several pieces.
  const std::string big(100'000, 'x');
  ASSERT_TRUE((*s)->append(LogEvent{LogEvent::ToolResult{"bash", big, false}}));
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // The threads borrow `s` by reference, which holds because they are joined before the test
    // ends. Append results are dropped here; a failed write would show up as a missing line below.
    writers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) (void)(*s)->append(LogEvent{LogEvent::Text{"fragment"}});
    });
  }
  for (auto& w : writers) w.join();
  const auto lines = lines_of((*s)->path());
  // One long line plus 4 threads times 200 lines makes 801.
  ASSERT_EQ(lines.size(), 801u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["tool_output"], big);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(nlohmann::json::parse(lines[i])["seq"], i + 1);
  }
}

// Without a home directory the sink reports an error, while the tap turns the same case into a
// null pointer that its own `append` accepts. Callers of the tap can thus log without checking for
// a sink.
TEST(EventSink, NoHomeMeansNoSink) {
  testkit::TempHome home;
  ::unsetenv("HOME");
  auto s = EventSink::open("x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no home");
  EXPECT_EQ(tap::open_for_session("x"), nullptr);
  tap::append(nullptr, engine::EmbedEvent{engine::EmbedEvent::Done{}});  // no sink: nothing
}

TEST(EventSinkTap, MapsEngineEvents) {
  testkit::TempHome home;
  auto sink = tap::open_for_session("tap");
  ASSERT_NE(sink, nullptr);
  using E = engine::EmbedEvent;
  // Seven events go in and six lines come out: the tool result leaves no line and uses up no
  // number, so the error after it gets `seq` 5. Of the five usage numbers, 5, 6 and 9 are logged,
  // and 7 and 8 are dropped.
  for (const E& e : {E{E::Text{"t"}}, E{E::Thinking{"th"}}, E{E::ToolCall{"read", "{}"}},
                     E{E::Usage{5, 6, 7, 8, 9}}, E{E::ToolResult{"read", "out", false}},
                     E{E::Error{"bad"}}, E{E::Done{}}}) {
    tap::append(sink, e);
  }
  std::vector<std::string> got;
  // The sink is still open here. Reading works because each append flushes its line.
  for (const auto& l : lines_of(sink->path())) got.push_back(masked(l));
  EXPECT_EQ(
      got,
      (std::vector<std::string>{
          R"({"kind":"text","seq":1,"text":"t","ts":T})",
          R"({"kind":"thinking","seq":2,"text":"th","ts":T})",
          R"({"input":"{}","kind":"tool_call","name":"read","seq":3,"ts":T})",
          R"({"kind":"usage","reasoning_tokens":9,"seq":4,"tokens_in":5,"tokens_out":6,"ts":T})",
          R"({"kind":"error","message":"bad","seq":5,"ts":T})",
          R"({"kind":"done","seq":6,"ts":T})",
      }));
}

}  // namespace
}  // namespace vesk::log
