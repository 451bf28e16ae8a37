// Conversation records: JSON and TOML forms, key orders, tolerance and the readers' texts.
#include "vesk/provider/wire.h"

#include <gtest/gtest.h>

namespace vesk::provider {
namespace {

using json = nlohmann::json;

// An indent of -1 gives one compact line, and the replace handler turns invalid UTF-8 into U+FFFD
// where the default would throw. Objects come out with sorted keys, so the tests can compare whole
// strings.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Shared by the JSON and TOML round trips. The text needs escaping for its quotes and newline, and
// the tool input has unsorted keys, a nested object inside an array, a boolean and a fraction.
ApiMessage sample_conversation_message() {
  ApiMessage m;
  m.role = "assistant";
  m.content.emplace_back(ContentBlock::Thinking{"plan", "sig=="});
  m.content.emplace_back(ContentBlock::Text{"hi \"there\"\n"});
  m.content.emplace_back(
      ContentBlock::ToolUse{"t1", "read", json::parse(R"({"b":1,"a":[1,2,{"c":true}],"f":0.5})")});
  return m;
}

TEST(Wire, UserTextAndJsonKeyOrder) {
  EXPECT_EQ(dump(to_json(ApiMessage::user_text("hello"))),
            R"({"content":[{"text":"hello","type":"text"}],"role":"user"})");
  // An empty string still makes one text block, not an empty content list. The size is asserted
  // first because indexing an empty vector is undefined.
  ApiMessage empty = ApiMessage::user_text("");
  ASSERT_EQ(empty.content.size(), 1u);
  EXPECT_EQ(empty.content[0], ContentBlock(ContentBlock::Text{""}));

  ApiMessage m;
  m.role = "user";
  m.content.emplace_back(ContentBlock::ToolResult{"a", "not found", true});
  // Without a value for is_error the key must vanish from the output, not appear as null; the
  // first result shows the key when it is set.
  m.content.emplace_back(ContentBlock::ToolResult{"b", "ok", std::nullopt});
  m.content.emplace_back(ContentBlock::Image{{"base64", "image/png", "AAAA"}});
  EXPECT_EQ(
      dump(to_json(m)),
      R"({"content":[{"content":"not found","is_error":true,"tool_use_id":"a","type":"tool_result"},)"
      R"({"content":"ok","tool_use_id":"b","type":"tool_result"},)"
      R"({"source":{"data":"AAAA","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"})");
}

// Covers the way out and back first, then input looser than what the writer produces: unknown
// keys, a null optional and arrays in place of objects.
TEST(Wire, JsonRoundTripAndTolerance) {
  std::vector<ApiMessage> list = {sample_conversation_message(), ApiMessage::user_text("x")};
  list[1].role = "system";  // roles are not checked
  auto back = messages_from_json(to_json(list));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, list);

  // The unknown key `extra` and the stray `signature` on a text block are dropped. A null is_error
  // reads as absent, while an explicit false is kept and written again, so the two states stay
  // distinct.
  auto r = message_from_json(json::parse(
      R"({"role":"user","extra":1,"content":[{"type":"text","text":"a","signature":"s"},)"
      R"({"type":"tool_result","tool_use_id":"a","content":"ok","is_error":null},)"
      R"({"type":"tool_result","tool_use_id":"b","content":"ok","is_error":false}]})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(
      dump(to_json(*r)),
      R"({"content":[{"text":"a","type":"text"},{"content":"ok","tool_use_id":"a","type":"tool_result"},)"
      R"({"content":"ok","is_error":false,"tool_use_id":"b","type":"tool_result"}],"role":"user"})");

  // Arrays stand for objects with their values in field order. A block's array starts with its
  // type tag, so ["text","hi"] is a text block and the tool_use array goes on with id, name and
  // input.
  auto positional =
      message_from_json(json::parse(R"(["user",[["text","hi"],["tool_use","i","n",{}]]])"));
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->content.size(), 2u);
}

TEST(Wire, JsonReaderErrors) {
  struct Case {
    const char* input;
    const char* error;
  };
  // Each input breaks one rule and must give the exact text. Lengths reported for a block leave
  // out the tag: ["tool_use","i","n"] has three elements but counts as 2, and ["image"] as 0. A
  // message has no tag, so ["user"] counts as 1.
  const Case cases[] = {
      {R"({"role":"user"})", "missing field `content`"},
      {R"({"role":"user","content":[{"type":"tool_use","id":"x","name":"read"}]})",
       "missing field `input`"},
      {R"({"role":"user","content":[{"text":"x"}]})", "missing field `type`"},
      {R"({"role":"user","content":[{"type":"video"}]})",
       "unknown variant `video`, expected one of `text`, `tool_use`, `tool_result`, `image`, "
       "`thinking`"},
      {R"({"role":"user","content":[{"type":1}]})",
       "invalid type: integer `1`, expected variant identifier"},
      {R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":[]}]})",
       "invalid type: sequence, expected a string"},
      {R"({"role":"user","content":[{"type":"thinking","thinking":"t"}]})",
       "missing field `signature`"},
      {R"("hi")", "invalid type: string \"hi\", expected struct ApiMessage"},
      {R"({"role":"user","content":[5]})",
       "invalid type: integer `5`, expected internally tagged enum ContentBlock"},
      {R"(["user"])", "invalid length 1, expected struct ApiMessage with 2 elements"},
      {R"(["user",[],3])", "invalid length 3, expected fewer elements in array"},
      {R"(["user",[["tool_use","i","n"]]])",
       "invalid length 2, expected struct variant ContentBlock::ToolUse with 3 elements"},
      {R"(["user",[["image"]]])",
       "invalid length 0, expected struct variant ContentBlock::Image with 1 element"},
      {R"(["user",[["image",["base64","image/png"]]]])",
       "invalid length 2, expected struct ImageSource with 3 elements"},
  };
  for (const auto& c : cases) {
    auto r = message_from_json(json::parse(c.input));
    // Asserted because calling error() on a result that holds a value is undefined. This stops the
    // test at the first input wrongly accepted, while a mere text mismatch lets the remaining
    // cases run.
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
  // One bad element fails the whole list.
  auto list = messages_from_json(json::parse(
      R"([{"role":"user","content":[]},{"role":"user","content":[{"type":"video"}]}])"));
  EXPECT_FALSE(list);
}

// Pins the exact layout: one message per line with a trailing comma, and everything inside a
// message inline. Block keys follow field order with type first, unlike the JSON form, but the
// keys of a tool input come out sorted as a, b, f because the json object holds them that way.
TEST(Wire, TomlLayoutAndRoundTrip) {
  ApiMessage failed;
  failed.role = "user";
  failed.content.emplace_back(ContentBlock::ToolResult{"a", "not found", true});
  std::vector<ApiMessage> list = {ApiMessage::user_text("hi"), failed,
                                  sample_conversation_message()};
  // A message without blocks must be written as an empty array and read back as an equal message.
  list.push_back(ApiMessage{"user", {}});
  auto text = write_messages_toml("messages", list);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "messages = [\n"
            "    { role = \"user\", content = [{ type = \"text\", text = \"hi\" }] },\n"
            "    { role = \"user\", content = [{ type = \"tool_result\", tool_use_id = \"a\", "
            "content = \"not found\", is_error = true }] },\n"
            "    { role = \"assistant\", content = [{ type = \"thinking\", thinking = \"plan\", "
            "signature = \"sig==\" }, { type = \"text\", text = \"hi \\\"there\\\"\\n\" }, "
            "{ type = \"tool_use\", id = \"t1\", name = \"read\", input = { a = [1, 2, { c = true "
            "}], b = 1, f = 0.5 } }] },\n"
            "    { role = \"user\", content = [] },\n"
            "]\n");
  auto back = read_messages_toml(*text, "messages");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, list);
}

// The same list can be spelled with table headers, where [[messages.content]] adds a block to the
// latest [[messages]] entry. Both spellings must read to equal messages.
TEST(Wire, TomlReadsArraysOfTablesAndReportsPositions) {
  const char* doc =
      "[[messages]]\n"
      "role = \"user\"\n"
      "[[messages.content]]\n"
      "type = \"text\"\n"
      "text = \"hello\"\n";
  auto r = read_messages_toml(doc, "messages");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::vector<ApiMessage>{ApiMessage::user_text("hello")});

  auto bad = read_messages_toml(
      "messages = [{ role = \"user\", content = [{ type = \"tool_result\", tool_use_id = \"a\", "
      "content = 3 }] }]\n",
      "messages");
  ASSERT_FALSE(bad);
  // Searched for as a part, since the full error also carries the key path and the position.
  EXPECT_NE(bad.error().find("invalid type: integer `3`, expected a string"), std::string::npos)
      << bad.error();
  EXPECT_NE(bad.error().find("line 1"), std::string::npos) << bad.error();

  // A long positional message: TOML reads the first two elements only.
  auto lenient = read_messages_toml("messages = [[\"user\", [], 7]]\n", "messages");
  // The JSON reader refuses this same shape with "invalid length 3", so the two readers differ on
  // purpose-built arrays that are too long.
  ASSERT_TRUE(lenient) << lenient.error();
}

TEST(Wire, TomlRefusesValuesItCannotHold) {
  ApiMessage m;
  m.role = "assistant";
  // The null sits inside the tool input, so the failure has to travel up from a nested value to
  // the whole list.
  m.content.emplace_back(ContentBlock::ToolUse{"t", "read", json::parse(R"({"offset":null})")});
  auto r = messages_to_toml_value(std::vector<ApiMessage>{m});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unsupported unit type");
  // The same block still writes as JSON, null included, so the limit belongs to the TOML form
  // alone.
  EXPECT_EQ(dump(to_json(m.content[0])),
            R"({"id":"t","input":{"offset":null},"name":"read","type":"tool_use"})");

  // The number is 2^64 - 1, which fits json's unsigned integer but exceeds 2^63 - 1, the largest
  // signed 64-bit value.
  m.content[0] = ContentBlock::ToolUse{"t", "read", json{{"n", 18446744073709551615ull}}};
  r = messages_to_toml_value(std::vector<ApiMessage>{m});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "out-of-range value for u64 type");
}

// A minimal record with a message list among its fields. Declaring the field is enough, because
// the Codec specialization in wire.h supplies its reading and writing.
struct SessionLike {
  std::string id;
  std::vector<ApiMessage> messages;
  static void describe(record::Fields<SessionLike>& f) {
    f.name("SessionLike");
    f.field("id", &SessionLike::id);
    f.field("messages", &SessionLike::messages);
  }
};

// Goes through the generic record functions, not the message functions directly, so it checks that
// the codec is picked up in both directions.
TEST(Wire, RecordFieldOfMessages) {
  SessionLike s{"abc", {ApiMessage::user_text("hi")}};
  auto text = record::write_toml(s);
  ASSERT_TRUE(text) << text.error();
  auto back = record::read_toml<SessionLike>(*text);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->messages, s.messages);
}

}  // namespace
}  // namespace vesk::provider
