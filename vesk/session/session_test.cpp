// Tests of how the conversation grows: user text, assistant text with calls, tool results.
#include "vesk/session/session.h"

#include <gtest/gtest.h>

namespace vesk::session {
namespace {

using provider::ContentBlock;

TEST(Session, PushUserTitlesOnceAndLogs) {
  Session s("id", "/w");
  s.push_user("first line\nmore");
  s.push_user("second");
  EXPECT_EQ(s.title(), "first line");
  ASSERT_EQ(s.messages().size(), 2u);
  EXPECT_EQ(s.messages()[0], provider::ApiMessage::user_text("first line\nmore"));
  ASSERT_EQ(s.message_log().size(), 2u);
  EXPECT_EQ(s.message_log()[1].role, "user");
}

TEST(Session, PushAssistantShapes) {
  Session s("id", "/w");
  s.push_assistant("", {});
  EXPECT_TRUE(s.messages().empty());
  const std::vector<ToolCallRecord> calls = {{"a", "read", {{"path", "x"}}},
                                             {"b", "grep", nlohmann::json::object()}};
  s.push_assistant("", calls);
  ASSERT_EQ(s.messages().size(), 1u);
  EXPECT_EQ(s.messages()[0].role, "assistant");
  ASSERT_EQ(s.messages()[0].content.size(), 2u);
  EXPECT_EQ(s.messages()[0].content[1].get_if<ContentBlock::ToolUse>()->id, "b");
  const std::vector<ContentBlock::Thinking> thinking = {{"mull", "sig"}};
  s.push_assistant("text", calls, thinking);
  const auto& m = s.messages()[1];
  ASSERT_EQ(m.content.size(), 4u);
  EXPECT_TRUE(m.content[0].is<ContentBlock::Thinking>());
  EXPECT_EQ(m.content[1].get_if<ContentBlock::Text>()->text, "text");
}

TEST(Session, PushToolResultsKeepsOrderAndFlags) {
  Session s("id", "/w");
  s.push_tool_results({});
  EXPECT_TRUE(s.messages().empty());
  s.push_tool_results(std::vector<ToolResultRecord>{{"b", "bad", true}, {"a", "ok", false}});
  ASSERT_EQ(s.messages().size(), 1u);
  const auto& m = s.messages()[0];
  EXPECT_EQ(m.role, "user");
  const auto* first = m.content[0].get_if<ContentBlock::ToolResult>();
  const auto* second = m.content[1].get_if<ContentBlock::ToolResult>();
  EXPECT_EQ(first->tool_use_id, "b");
  EXPECT_EQ(first->is_error, true);
  EXPECT_EQ(second->is_error, std::nullopt);  // absent, not false
  EXPECT_EQ(provider::to_json(m)["content"][1].contains("is_error"), false);
}

}  // namespace
}  // namespace vesk::session
