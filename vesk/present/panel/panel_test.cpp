/*
 * Covers the panel summary built from a session, its round trip through JSON, and the exact error
 * texts of the record readers. The first test builds a session by hand and sends it through
 * from_session, to_json and payload_from_json. The second feeds malformed values straight to the
 * readers.
 */
#include "vesk/present/panel/panel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vesk::present::panel {
namespace {

using provider::ApiMessage;
using provider::ContentBlock;
using ::testing::ElementsAre;

TEST(SessionPanel, PairsResultsByOrderAndCollectsImages) {
  session::Session s("s-9", "/tmp");
  // Result "zzz" matches no call id yet lands on the first call, "second" goes to the next one,
  // and "stray" finds no call waiting. The closing empty text yields no panel message.
  s.messages_mut() = {
      ApiMessage{"user", {ContentBlock::Text{"look"}, ContentBlock::Text{"here"}}},
      ApiMessage{"assistant",
                 {ContentBlock::ToolUse{"a", "read", {{"path", "x"}}},
                  ContentBlock::ToolUse{"b", "bash", {{"command", "ls"}}}}},
      ApiMessage{"user",
                 {ContentBlock::ToolResult{"zzz", "first", true},
                  ContentBlock::ToolResult{"b", "second", std::nullopt},
                  ContentBlock::ToolResult{"c", "stray", false}}},
      ApiMessage{"user", {ContentBlock::Image{{"base64", "image/png", "AAAA"}}}},
      ApiMessage{"assistant", {ContentBlock::Text{""}}},
  };
  const PanelPayload p = from_session(s);
  EXPECT_EQ(p.session_id, "s-9");
  EXPECT_EQ(p.title, "s-9");
  EXPECT_THAT(p.messages, ElementsAre(PanelMessage{"user", "look here"}));
  EXPECT_THAT(p.tool_events,
              ElementsAre(ToolEvent{"read", R"({"path":"x"})", "first", 0, true},
                          ToolEvent{"bash", R"({"command":"ls"})", "second", 1, false}));
  // Index 3 is the image's place in the session, though the panel holds a single message.
  EXPECT_THAT(p.artifacts, ElementsAre(Artifact{"image", "image/png", 3}));
  // The JSON form reads back.
  EXPECT_EQ(payload_from_json(to_json(p)), p);
}

TEST(SessionPanel, JsonOfTheWrongTypeNamesTheRecord) {
  const nlohmann::json ok = {{"session_id", "s"},
                             {"title", "t"},
                             {"messages", nlohmann::json::array()},
                             {"tool_events", nlohmann::json::array()},
                             {"artifacts", nlohmann::json::array()}};
  EXPECT_TRUE(payload_from_json(ok));
  const struct {
    nlohmann::json value;
    std::string error;
  } cases[] = {
      {nlohmann::json::array(), "invalid type: sequence, expected struct PanelPayload"},
      {"text", "invalid type: string \"text\", expected struct PanelMessage"},
      {7, "invalid type: number 7, expected struct ToolEvent"},
      {nullptr, "invalid type: null, expected struct Artifact"},
  };
  // Each row belongs to a different reader, so the rows are checked by index and their order must
  // stay in step with these calls.
  EXPECT_EQ(payload_from_json(cases[0].value).error(), cases[0].error);
  EXPECT_EQ(message_from_json(cases[1].value).error(), cases[1].error);
  EXPECT_EQ(tool_event_from_json(cases[2].value).error(), cases[2].error);
  EXPECT_EQ(artifact_from_json(cases[3].value).error(), cases[3].error);
  nlohmann::json nested = ok;
  // The braces make an array holding true, so the list itself is accepted and its element fails.
  nested["tool_events"] = {true};
  EXPECT_EQ(payload_from_json(nested).error(),
            "invalid type: boolean `true`, expected struct ToolEvent");
  nlohmann::json missing = ok;
  missing.erase("title");
  EXPECT_EQ(payload_from_json(missing).error(), "missing field `title`");
  // The result key is absent rather than null, and seq comes from an int literal, which the number
  // reader accepts as a signed value.
  const auto no_result =
      tool_event_from_json({{"name", "n"}, {"input", "{}"}, {"seq", 0}, {"is_error", false}});
  ASSERT_TRUE(no_result);
  EXPECT_FALSE(no_result->result);
}

}  // namespace
}  // namespace vesk::present::panel
