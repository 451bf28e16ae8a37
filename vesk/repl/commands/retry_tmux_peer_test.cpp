// An overloaded or unavailable model service in both interactive front ends: the built program in
// a private tmux server against a scripted peer that answers error statuses before the answer.
// Each is tried again after its "retrying in" note, up to three times; the fourth ends the turn.
#include "vesk/repl/commands/tmux_fixture.h"

namespace vesk::repl::commands {
namespace {
using namespace tmuxtest;

class RetryFrontEnds : public ::testing::TestWithParam<bool>, protected TmuxDriver {
 protected:
  bool line_mode() const { return GetParam(); }
  void SetUp() override {
    if (!testkit::TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
    open("retry");
    // Full screen shows a note on its notice row for 40 ticks: at 100 ms a tick, four seconds.
    testkit::write_file(home() / ".vesk/tui.toml", "[tui]\nstatus_refresh_ms = 100\n");
  }
  void TearDown() override { close(); }
  // A reply whose body takes 1.5 s after its first byte, so the note before it stays in view.
  static testkit::Reply slow(testkit::Reply r) {
    r.cuts = {1};
    r.delay = 1500ms;
    return r;
  }
};

const char* const kOverloaded =
    R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})";

TEST_P(RetryFrontEnds, OverloadedAndUnavailableAnswersAreRetried) {
  peer_.push_reply(testkit::Reply::whole(529, kOverloaded));
  peer_.push_reply(slow(testkit::Reply::whole(503, "upstream busy", "text/plain")));
  peer_.push_reply(slow(
      testkit::Reply::sse(testkit::anthropic_sse::text_round("In summary, THIRD-TIME.", "m"))));
  start(line_mode());
  submit("hello");
  // Line mode keeps the notes on the screen; full screen shows each in turn.
  EXPECT_TRUE(shows("retrying in 500ms (1/3)...")) << all();
  EXPECT_TRUE(shows("retrying in 1s (2/3)...")) << all();
  ASSERT_TRUE(shows("THIRD-TIME")) << all();
  EXPECT_EQ(peer_.requests().size(), 3u);
  EXPECT_EQ(all().find("provider error"), std::string::npos) << all();
  if (line_mode()) EXPECT_EQ(count("retrying in"), 2u) << all();

  // Four in a row: the fourth ends the turn with its error, and the session goes on.
  for (int i = 0; i < 3; ++i) peer_.push_reply(testkit::Reply::whole(529, kOverloaded));
  peer_.push_reply(slow(testkit::Reply::whole(529, kOverloaded)));
  submit("again");
  EXPECT_TRUE(shows("retrying in 2s (3/3)...")) << all();
  ASSERT_TRUE(shows_flowing(std::string("provider error: API 529: ") + kOverloaded)) << all();
  EXPECT_EQ(peer_.requests().size(), 7u);
  if (line_mode()) EXPECT_EQ(count("retrying in"), 5u) << all();
  const std::size_t before = count("STATUS=0");
  submit("/exit");
  ASSERT_TRUE(more("STATUS=0", before)) << all();
}

INSTANTIATE_TEST_SUITE_P(FrontEnds, RetryFrontEnds, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "LineMode" : "FullScreen"; });

}  // namespace
}  // namespace vesk::repl::commands
