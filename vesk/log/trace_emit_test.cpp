// The trace emitter's switches, the console buffer and the cut of console details.
#include "vesk/log/trace_emit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "testkit/temp_home.h"

namespace vesk::log {
namespace {

// One setting of the three switches a record passes; `category` stands for the Tools switch.
struct Switches {
  bool debug, category, console;
};

// Switches, sink slot and console buffer are process-wide, so the fixture empties or resets them
// around each test.
class TraceEmit : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = EventSink::open("trace");
    ASSERT_TRUE(s);
    sink_ = *s;
    // The fixture keeps its own reference as well, so logged() can still ask for the path after a
    // test has cleared the slot.
    trace::set_sink(sink_);
    (void)console::drain::drain();
  }
  void TearDown() override {
    set({false, false, false});
    trace::set_sink(nullptr);
    (void)console::drain::drain();
  }
  static void set(Switches s) {
    debug_flag::set_master(s.debug);
    debug_flag::set(TraceCategory::Tools, s.category);
    console::set_console(s.console);
  }
  // Reads the whole log back from disk, one JSON value per line; a malformed line makes parse
  // throw and fails the test.
  std::vector<nlohmann::json> logged() const {
    std::istringstream in(testkit::read_file(sink_->path()));
    std::vector<nlohmann::json> out;
    for (std::string l; std::getline(in, l);) out.push_back(nlohmann::json::parse(l));
    return out;
  }
  // Declared before sink_, so the temporary home exists before SetUp opens the log and outlives
  // the fixture's reference to the sink.
  testkit::TempHome home_;
  std::shared_ptr<EventSink> sink_;
};

TEST_F(TraceEmit, SwitchesChooseTheDestinations) {
  const struct {
    Switches s;
    std::size_t log_lines, console_lines;
  } cases[] = {
      {{false, false, false}, 0, 0}, {{false, true, false}, 0, 0}, {{true, false, false}, 0, 0},
      {{true, true, false}, 1, 0},   {{false, false, true}, 0, 1}, {{true, true, true}, 1, 1},
  };
  // The log file grows across the cases while drain empties the console, so log lines are compared
  // with a running total (1 after the fourth case, still 1 after the fifth, 2 after the sixth) and
  // console lines with the case's own count.
  std::size_t total = 0;
  for (const auto& c : cases) {
    set(c.s);
    trace::emit(TraceCategory::Tools, "tools", "call", "read {}");
    total += c.log_lines;
    EXPECT_EQ(logged().size(), total);
    EXPECT_EQ(console::drain::drain().size(), c.console_lines);
  }
  // Another category's switch does not open this one.
  set({true, false, false});
  debug_flag::set(TraceCategory::Provider, true);
  trace::emit(TraceCategory::Tools, "tools", "call", "x");
  EXPECT_TRUE(debug_flag::enabled(TraceCategory::Provider));
  // Reset by hand, because TearDown turns off the master, Tools and console switches but not this
  // one.
  debug_flag::set(TraceCategory::Provider, false);
  EXPECT_EQ(logged().size(), total);
}

TEST_F(TraceEmit, ConsoleLineIsCutAndTheLogKeepsTheWholeDetail) {
  set({true, true, true});
  const std::string sixty(60, 'a'), sixty_one(61, 'b');
  std::string wide;
  // Each "é" takes two bytes, so this is 61 characters in 122 bytes; a cut counted in bytes would
  // give a different line.
  for (int i = 0; i < 61; ++i) wide += "é";
  trace::emit(TraceCategory::Tools, "tools", "call", sixty);
  trace::emit(TraceCategory::Tools, "tools", "return", sixty_one);
  trace::emit(TraceCategory::Tools, "tools", "call", wide);
  std::string wide_cut;
  // The limit of 60 includes the ellipsis, which leaves 59 characters of the text.
  for (int i = 0; i < 59; ++i) wide_cut += "é";
  EXPECT_EQ(console::drain::drain(),
            (std::vector<std::string>{"tools · call · " + sixty,
                                      "tools · return · " + std::string(59, 'b') + "…",
                                      "tools · call · " + wide_cut + "…"}));
  const auto lines = logged();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1]["detail"], sixty_one);
  EXPECT_EQ(lines[2]["detail"], wide);
  EXPECT_EQ(lines[0]["component"], "tools");
  EXPECT_EQ(lines[0]["event"], "call");
}

TEST_F(TraceEmit, FullBufferDropsNewLinesAndNoSinkIsNoError) {
  set({true, true, true});
  trace::set_sink(nullptr);
  for (int i = 0; i < 300; ++i)
    trace::emit(TraceCategory::Tools, "tools", "call", std::to_string(i));
  // Of 300 records the first 256 stay, numbered 0 to 255; later ones are dropped rather than
  // pushing out old ones.
  auto lines = console::drain::drain();
  ASSERT_EQ(lines.size(), 256u);
  EXPECT_EQ(lines.front(), "tools · call · 0");
  EXPECT_EQ(lines.back(), "tools · call · 255");
  // Draining makes room, so the buffer takes lines again.
  trace::emit(TraceCategory::Tools, "tools", "call", "again");
  EXPECT_EQ(console::drain::drain(), std::vector<std::string>{"tools · call · again"});
  EXPECT_TRUE(logged().empty());
}

// Covers the edges: a text exactly at the limit is untouched, limit 1 leaves just the ellipsis,
// and limit 0 still marks a non-empty text as cut.
TEST(TraceTruncate, CountsCharacters) {
  const struct {
    std::string text;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"", 0, ""},      {"a", 0, "…"},  {"abc", 3, "abc"},       {"abcd", 3, "ab…"},
      {"éèê", 2, "é…"}, {"ab", 1, "…"}, {"日本語", 3, "日本語"},
  };
  for (const auto& c : cases) EXPECT_EQ(trace::truncate(c.text, c.limit), c.want) << c.text;
}

}  // namespace
}  // namespace vesk::log
