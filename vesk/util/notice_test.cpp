// Where notes for the user go: standard error, a JSON run's event stream, or the full-screen
// transcript's queue; and a note given once stays given once.
#include "vesk/util/notice.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vesk::util::notice {
namespace {

TEST(Notice, StandardErrorJsonEventsAndTheTranscript) {
  ::testing::internal::CaptureStderr();
  note("plain note");
  note_once("only once");
  note_once("only once");
  config_fault("parse /h/.vesk/x.toml: bad at line 2 column 3");
  config_fault("parse /h/.vesk/x.toml: bad at line 2 column 3");
  event("an event outside a JSON run");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "plain note\nonly once\n"
            "parse /h/.vesk/x.toml: bad at line 2 column 3; nothing in this file is in effect\n"
            "an event outside a JSON run\n");

  set_json_events(true);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  event("MCP server 'x' is not available: \"quoted\"");
  note("still on standard error");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "still on standard error\n");
  set_json_events(false);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(nlohmann::json::parse(out),
            (nlohmann::json{{"type", "warning"},
                            {"content", "MCP server 'x' is not available: \"quoted\""}}));

  // The full-screen session queues notes; a redirected standard error gets them too. A
  // configuration fault noted before it started is shown again in its transcript, first.
  set_transcript(true);
  ::testing::internal::CaptureStderr();
  note("for the transcript");
  const std::string err = ::testing::internal::GetCapturedStderr();
  set_transcript(false);
  EXPECT_EQ(drain(), (std::vector<std::string>{
                         "parse /h/.vesk/x.toml: bad at line 2 column 3; nothing in this file is "
                         "in effect",
                         "for the transcript"}));
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(err, "for the transcript\n");  // captured: not a terminal
}

}  // namespace
}  // namespace vesk::util::notice
