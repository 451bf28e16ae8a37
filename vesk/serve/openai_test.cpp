// The /v1 layer's readers, replay and reply writers, without a server.
#include "vesk/serve/openai.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vesk/serve/body.h"

namespace vesk::serve::openai {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Members such as temperature, name and tools do not make the read fail, and an absent model or
// stream takes its default.
TEST(OpenAiRequest, ReaderAcceptsAndRefuses) {
  auto ok = body::read<ChatRequest>(
      R"({"temperature":1,"messages":[{"role":"user","content":"hi","name":"x"}],"tools":[]})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->model, "");
  EXPECT_FALSE(ok->stream);
  ASSERT_EQ(ok->messages.size(), 1u);
  EXPECT_EQ(ok->messages[0].content, "hi");

  // A JSON array fills the fields by position: "m" is the model, then the messages, then stream.
  // The inner ["user"] stops after the role, so that message's content stays null.
  auto positional = body::read<ChatRequest>(R"(["m",[["user"]],true])");
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(positional->model, "m");
  EXPECT_TRUE(positional->stream);
  EXPECT_TRUE(positional->messages[0].content.is_null());

  struct Case {
    const char* body;
    const char* needle;
  };
  // Each row pairs a body with a fragment its error message must contain. One body appears twice
  // because its message has to name both the place, messages[0], and the missing field. A null
  // stream is refused although an absent one is accepted.
  const Case refused[] = {
      {R"({"model":"m"})", "missing field `messages`"},
      {R"({"messages":[{"content":"x"}]})", "messages[0]"},
      {R"({"messages":[{"content":"x"}]})", "missing field `role`"},
      {R"({"messages":[],"stream":null})", "stream"},
      {R"({"messages":[],"stream":"yes"})", "stream"},
      {R"({"messages":[],"messages":[]})", "duplicate field `messages`"},
      {R"({"messages":{}})", "messages"},
      {R"({"model":5,"messages":[]})", "model"},
      {R"([])", "struct ChatRequest"},
  };
  for (const Case& c : refused) {
    auto r = body::read<ChatRequest>(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().status, 422) << c.body;
    EXPECT_THAT(r.error().message, HasSubstr(c.needle)) << c.body;
  }
  // Text that is not complete JSON gives 400, while the rows above are valid JSON of the wrong
  // shape and give 422.
  EXPECT_EQ(body::read<ChatRequest>(R"({"messages":[)").error().status, 400);
}

// limit() prefers max_completion_tokens: 9 and 6 together give 6. A null counts as absent, so a
// null there still lets max_tokens supply the 4.
TEST(OpenAiRequest, ChatLimitUnderEitherName) {
  struct Case {
    const char* members;
    std::optional<std::uint32_t> limit;
  } cases[] = {
      {"", std::nullopt},
      {R"(,"max_tokens":3)", 3},
      {R"(,"max_tokens":null)", std::nullopt},
      {R"(,"max_completion_tokens":5)", 5},
      {R"(,"max_tokens":9,"max_completion_tokens":6)", 6},
      {R"(,"max_completion_tokens":null,"max_tokens":4)", 4},
  };
  // The members text starts with its own comma because it is spliced in straight after the
  // messages array.
  for (const Case& c : cases) {
    auto r = body::read<ChatRequest>(std::string(R"({"messages":[])") + c.members + "}");
    ASSERT_TRUE(r.has_value()) << c.members;
    EXPECT_EQ(r->limit(), c.limit) << c.members;
  }
  // The last value is 2^32, one more than a 32-bit unsigned field can hold, and it must be refused
  // rather than wrapped to 0.
  for (const char* bad : {"-1", "2.5", "\"3\"", "4294967296"})
    EXPECT_EQ(body::read<ChatRequest>(std::string(R"({"messages":[],"max_tokens":)") + bad + "}")
                  .error()
                  .status,
              422)
        << bad;
  EXPECT_EQ(body::read<responses::ResponsesRequest>(R"({"input":"x","max_output_tokens":7})")
                ->max_output_tokens,
            7u);
}

// This cap is read more strictly than the chat one, where null means no limit; here null is
// refused like a negative or a string.
TEST(OpenAiRequest, MessagesCapIsAStrictUnsigned32BitNumber) {
  const auto cap = [](const char* v) {
    return body::read<messages::MessagesRequest>(std::string(R"({"messages":[],"max_tokens":)") +
                                                 v + "}");
  };
  EXPECT_EQ(cap("256")->max_tokens, 256u);
  EXPECT_EQ(cap("4294967295")->max_tokens, 4294967295u);
  // 256.0 and 2e2 are whole in value, but the JSON parser stores a number with a point or an
  // exponent as floating point, and the reader takes integers only.
  for (const char* bad : {"-1", "256.5", "256.0", "2e2", "4294967296", "null", "\"256\""})
    EXPECT_FALSE(cap(bad).has_value()) << bad;
  // Leaving the cap out is not an error in the reader: the field is then 0.
  EXPECT_EQ(body::read<messages::MessagesRequest>(R"({"messages":[]})")->max_tokens, 0u);
}

// Presence is what counts for input: null passes, a missing key does not.
TEST(OpenAiRequest, ResponsesInputMayBeNullButNotAbsent) {
  EXPECT_TRUE(body::read<responses::ResponsesRequest>(R"({"input":null})").has_value());
  EXPECT_FALSE(body::read<responses::ResponsesRequest>(R"({"model":"m"})").has_value());
  // The single element goes to model, the first field, so input is missing just as in the object
  // above.
  EXPECT_FALSE(body::read<responses::ResponsesRequest>(R"(["m"])").has_value());
  EXPECT_FALSE(body::read<responses::ResponsesRequest>(R"({"input":1,"model":null})"));
  auto two = body::read<responses::ResponsesRequest>(R"(["m","hello"])");
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->input, "hello");
}

// text() flattens content of any JSON kind and returns an empty string where it finds no text.
TEST(OpenAiRequest, TextOfAMessage) {
  const auto text = [](json content) { return ChatMessage{"user", std::move(content)}.text(); };
  EXPECT_EQ(text("plain"), "plain");
  // The image part adds neither text nor a newline, so A and B are one newline apart. The last
  // part has no type and still counts, since only its text member is looked at.
  EXPECT_EQ(text(json::parse(R"([{"type":"text","text":"A"},{"type":"image_url"},{"text":"B"}])")),
            "A\nB");
  // A numeric text, a bare string in the array and a part without text are each skipped.
  EXPECT_EQ(text(json::parse(R"([{"text":5},"loose",{"type":"x"}])")), "");
  for (const json& other : {json::object(), json(3), json(true), json(nullptr)})
    EXPECT_EQ(text(other), "") << other;
}

// A bare string becomes one user message. Of the other inputs here, only an array whose items all
// have a role yields messages.
TEST(OpenAiRequest, ResponsesInputToMessages) {
  using responses::to_messages;
  const auto roles = [](const std::vector<ChatMessage>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.role + ":" + m.text());
    return out;
  };
  EXPECT_EQ(roles(to_messages("hello")), std::vector<std::string>{"user:hello"});
  EXPECT_TRUE(to_messages(json::array()).empty());
  EXPECT_TRUE(to_messages(json::object()).empty());
  EXPECT_TRUE(to_messages(nullptr).empty());
  // One item without a role empties the whole result; the valid first item is not kept.
  EXPECT_TRUE(
      to_messages(json::parse(R"([{"role":"user","content":"a"},{"content":"b"}])")).empty());
  EXPECT_EQ(
      roles(to_messages(json::parse(R"([{"role":"user","content":[{"text":"a"},{"text":"b"}]}])"))),
      std::vector<std::string>{"user:a\nb"});
}

// The session's messages as role and text lines.
std::vector<std::string> replayed(const std::vector<ChatMessage>& in) {
  session::Session s("t", std::filesystem::temp_directory_path());
  turn::replay(s, in);
  std::vector<std::string> out;
  for (const auto& m : s.messages()) {
    std::string text;
    // Blocks of other kinds are skipped, so a message with no text still gives a line with its
    // role and nothing after the colon.
    for (const auto& b : m.content)
      if (auto* t = std::get_if<provider::ContentBlock::Text>(&b.value)) text += t->text;
    out.push_back(m.role + ":" + text);
  }
  return out;
}

TEST(OpenAiTurn, ReplayFoldsSystemTextsIntoTheNextUserMessage) {
  using V = std::vector<std::string>;
  const json null;
  // The system text waits past the assistant message for the next user one. Replay holds "S\n" and
  // adds another newline before Y, giving "S\n\nY".
  EXPECT_EQ(replayed({{"system", "S"}, {"assistant", "X"}, {"user", "Y"}}),
            (V{"assistant:X", "user:S\n\nY"}));
  // Each system or developer text adds one newline, so "A\nB\n" is pending when C arrives, and the
  // extra newline makes the blank line before C.
  EXPECT_EQ(replayed({{"system", "A"}, {"developer", "B"}, {"user", "C"}}), (V{"user:A\nB\n\nC"}));
  // System text with no user message after it never reaches the session, here and in the next
  // case.
  EXPECT_EQ(replayed({{"user", "Q"}, {"system", "late"}}), (V{"user:Q"}));
  EXPECT_EQ(replayed({{"system", "only"}}), V{});
  // An empty assistant text leaves no message behind, while an empty user text does.
  EXPECT_EQ(replayed({{"assistant", null}, {"user", null}}), (V{"user:"}));
  // Any role other than system, developer and assistant is replayed as a user message.
  EXPECT_EQ(replayed({{"tool", "out"}, {"function", "f"}}), (V{"user:out", "user:f"}));
}

// Each round reports its own counts: the turn's usage is their sum.
TEST(OpenAiTurn, DrainSumsTheUsageOfEveryRoundAndDeniesQuestions) {
  // The three channels carry the engine's events in, the route's events out and the answer to the
  // permission prompt. They are unbounded, so everything can be queued before drain runs on this
  // same thread.
  auto [etx, erx] = rt::unbounded_channel<repl::EngineEvent>();
  auto [otx, orx] = rt::unbounded_channel<OaiEvent>();
  auto [ptx, prx] = rt::unbounded_channel<permissions::PromptChoice>();
  (void)etx.send(repl::EngineEvent::TextDelta{"A"});
  (void)etx.send(repl::EngineEvent::UsageReport{10, 2});
  (void)etx.send(repl::EngineEvent::PermissionRequest{std::move(ptx), "run rm"});
  (void)etx.send(repl::EngineEvent::StreamError{"oops"});
  (void)etx.send(repl::EngineEvent::UsageReport{30, 4});
  (void)etx.send(repl::EngineEvent::TextDelta{"B"});
  // Dropping the only sender closes the channel. Without this, drain would wait forever for
  // another event once the queue was empty.
  etx = {};
  // drain owns the outgoing sender and releases it when it is finished, which lets the orx loop
  // below end.
  const auto usage = forward::drain(std::move(erx), std::move(otx));
  // 10 + 30 and 2 + 4: the error between the two reports neither stops the drain nor resets the
  // sum.
  EXPECT_EQ(usage, (std::pair<std::uint64_t, std::uint64_t>{40, 6}));
  EXPECT_EQ(prx.recv(), permissions::PromptChoice::Deny);
  std::vector<std::string> seen;
  while (auto ev = orx.recv()) {
    if (auto* t = std::get_if<OaiEvent::Text>(&ev->value)) seen.push_back("text " + t->text);
    if (auto* e = std::get_if<OaiEvent::Error>(&ev->value)) seen.push_back("error " + e->message);
  }
  // Usage reports and permission requests are consumed by drain; texts and errors pass through in
  // their original order.
  EXPECT_EQ(seen, (std::vector<std::string>{"text A", "error oops", "text B"}));
}

TEST(OpenAiReply, IdsAreNanosecondsInLowerHex) {
  using std::chrono::system_clock;
  // The epoch itself gives a bare 0 with no padding, and the next case shows that a time before it
  // is held at 0 rather than going negative.
  EXPECT_EQ(make_id("chatcmpl-", system_clock::time_point{}), "chatcmpl-0");
  EXPECT_EQ(make_id("resp-", system_clock::time_point{} - std::chrono::seconds(5)), "resp-0");
  EXPECT_EQ(make_id("msg_", system_clock::time_point{std::chrono::nanoseconds(0xabc0)}),
            "msg_abc0");
  // Present times are about 1.7e18 ns, between 16^15 and 16^16, so the number has 16 hex digits
  // without padding.
  EXPECT_THAT(make_id("chatcmpl-", system_clock::now()), MatchesRegex("chatcmpl-[0-9a-f]{16}"));
  EXPECT_EQ(reported_model(""), "vesk");
  EXPECT_EQ(reported_model("gpt-x"), "gpt-x");
}

// `created` and the like masked, so the rest compares exactly.
std::string masked(json j) {
  // The contains check matters: indexing a missing key would insert it and change the dump under
  // comparison.
  for (const char* k : {"created", "created_at"})
    if (j.contains(k)) j[k] = 0;
  return j.dump();
}

// nlohmann's default object type keeps its keys sorted, which makes whole-string comparison of the
// dumps stable.
TEST(OpenAiReply, ObjectsInSortedKeyOrder) {
  // The counts are passed as prompt then completion, and the total is derived: 7 + 3 = 10.
  EXPECT_EQ(masked(response::completion_json("i", "m", "AB", 7, 3)),
            R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"AB",)"
            R"("role":"assistant"}}],"created":0,"id":"i","model":"m","object":"chat.completion",)"
            R"("usage":{"completion_tokens":3,"prompt_tokens":7,"total_tokens":10}})");
  EXPECT_EQ(masked(response::chunk_json("i", "m", json::object(), "stop")),
            R"({"choices":[{"delta":{},"finish_reason":"stop","index":0}],"created":0,"id":"i",)"
            R"("model":"m","object":"chat.completion.chunk"})");
  EXPECT_EQ(deadline::timeout_json().dump(),
            R"({"error":{"code":null,"message":"request timed out after 120s","type":"timeout"}})");
  // An empty text still produces one message item with one empty text part, not an empty output
  // list.
  EXPECT_EQ(masked(responses::response_json("r", "m", "", 1, 2)),
            R"({"created_at":0,"id":"r","model":"m","object":"response","output":[{"content":)"
            R"([{"text":"","type":"output_text"}],"role":"assistant","status":"completed",)"
            R"("type":"message"}],"status":"completed","usage":{"input_tokens":1,)"
            R"("output_tokens":2,"total_tokens":3}})");
  // This object carries no creation time and no token total, so it is compared without masking.
  EXPECT_EQ(messages::message_json("g", "m", "hi", 1, 2).dump(),
            R"({"content":[{"text":"hi","type":"text"}],"id":"g","model":"m","role":"assistant",)"
            R"("stop_reason":"end_turn","stop_sequence":null,"type":"message",)"
            R"("usage":{"input_tokens":1,"output_tokens":2}})");
  EXPECT_EQ(messages::error_object("bad").dump(),
            R"({"error":{"message":"bad","type":"server_error"},"type":"error"})");
}

TEST(OpenAiReply, CollectorDeadlineAndErrors) {
  // An hour is far enough away that the first two cases are decided by their events and not by the
  // clock.
  const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  {
    auto [tx, rx] = rt::unbounded_channel<OaiEvent>();
    (void)tx.send({OaiEvent::Text{"A"}});
    (void)tx.send({OaiEvent::Text{"B"}});
    (void)tx.send({OaiEvent::Done{5, 6}});
    tx = {};
    const json j = deadline::collect_or_timeout("i", "m", rx, far);
    EXPECT_EQ(j["choices"][0]["message"]["content"], "AB");
    EXPECT_EQ(j["usage"]["total_tokens"], 11);
  }
  {
    auto [tx, rx] = rt::unbounded_channel<OaiEvent>();
    (void)tx.send({OaiEvent::Text{"A"}});
    (void)tx.send({OaiEvent::Error{"broke"}});
    // The error replaces the "A" already collected. The sender is still open here, so it is the
    // error that ends the wait, not a closed channel.
    EXPECT_EQ(deadline::collect_or_timeout("i", "m", rx, far).dump(),
              R"({"error":{"code":null,"message":"broke","type":"server_error"}})");
  }
  {
    auto [tx, rx] = rt::unbounded_channel<OaiEvent>();
    (void)tx.send({OaiEvent::Text{"A"}});
    // The deadline has already arrived and no Done was sent, so the reply is the timeout error and
    // the partial text is dropped.
    const json j = deadline::collect_or_timeout("i", "m", rx, std::chrono::steady_clock::now());
    EXPECT_EQ(j, deadline::timeout_json());
  }
}

TEST(OpenAiReply, StreamFrames) {
  const OaiEvent text{OaiEvent::Text{"x"}}, done{OaiEvent::Done{3, 4}}, err{OaiEvent::Error{"e"}};
  EXPECT_THAT(stream_sse::chat_frames("i", "m", text)[0],
              StartsWith(R"(data: {"choices":[{"delta":{"content":"x"},"finish_reason":null,)"));
  // The end of a chat stream is two frames: a last chunk, then the literal [DONE] marker, which is
  // not JSON.
  const auto closing = stream_sse::chat_frames("i", "m", done);
  ASSERT_EQ(closing.size(), 2u);
  EXPECT_EQ(closing[1], "data: [DONE]\n\n");
  EXPECT_EQ(stream_sse::chat_frames("i", "m", err)[0], "data: {\"error\":{\"message\":\"e\"}}\n\n");

  // Every event's data names its type; the closing response carries the text streamed before it,
  // whole under "response" and, as before, at the top.
  std::string streamed;
  // frames adds each text to streamed as it goes. The call after this one is made only for that
  // effect, leaving "xy" for the closing event.
  EXPECT_EQ(responses::frames("r", "m", text, streamed)[0],
            "event: response.output_text.delta\ndata: "
            "{\"delta\":\"x\",\"type\":\"response.output_text.delta\"}\n\n");
  (void)responses::frames("r", "m", OaiEvent{OaiEvent::Text{"y"}}, streamed);
  const auto completed = responses::frames("r", "m", done, streamed);
  ASSERT_EQ(completed.size(), 2u);
  const std::string head = "event: response.completed\ndata: ";
  ASSERT_THAT(completed[0], StartsWith(head));
  const json data = json::parse(completed[0].substr(head.size()));
  EXPECT_EQ(data["type"], "response.completed");
  json whole = responses::response_json("r", "m", "xy", 3, 4);
  // The creation time comes from the clock, so it is copied over before comparing; two calls could
  // fall in different seconds.
  whole["created_at"] = data["response"]["created_at"];
  EXPECT_EQ(data["response"], whole);
  for (const auto& [key, value] : whole.items()) EXPECT_EQ(data[key], value) << key;
  // The two extra keys are type and response; everything else at the top repeats the response's
  // own members.
  EXPECT_EQ(data.size(), whole.size() + 2);
  EXPECT_EQ(completed[1], "event: done\ndata: [DONE]\n\n");
  EXPECT_EQ(responses::frames("r", "m", err, streamed)[0],
            "event: error\ndata: {\"error\":{\"message\":\"e\"},\"type\":\"error\"}\n\n");

  const auto open = messages::opening_frames("g", "m");
  EXPECT_THAT(open[0], StartsWith("event: message_start\ndata: {\"message\":{\"content\":[{"));
  EXPECT_EQ(
      open[1],
      "event: content_block_start\ndata: {\"content_block\":{\"text\":\"\",\"type\":\"text\"},"
      "\"index\":0,\"type\":\"content_block_start\"}\n\n");
  const auto end = messages::frames("g", "m", done);
  ASSERT_EQ(end.size(), 3u);
  // Only the output count, 4, appears in this frame; the input count of 3 does not.
  EXPECT_EQ(end[1],
            "event: message_delta\ndata: {\"delta\":{\"stop_reason\":\"end_turn\"},"
            "\"type\":\"message_delta\",\"usage\":{\"output_tokens\":4}}\n\n");
  EXPECT_EQ(end[2], "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
}

TEST(OpenAiModels, ListAndLookup) {
  // Both entries share one id on purpose, to show how listing and lookup treat duplicates.
  const std::vector<model_catalog::ModelEntry> cat{
      {"One", "org/model", "p1", std::nullopt, 8192, 0, true, false, true, false, true},
      {"Two", "org/model", "p2", std::nullopt, 0, 0, false, true, false, true, false}};
  EXPECT_EQ(models::model_obj(cat[0]).dump(),
            R"({"available":true,"capabilities":{"images":false,"reasoning":false,"tools":true},)"
            R"("context_window":8192,"created":0,"id":"org/model","local":true,"object":"model",)"
            R"("owned_by":"p1"})");
  const json list = models::list_json(cat);
  // The list keeps both entries, while the lookup below returns the first match, p1.
  EXPECT_EQ(list["data"].size(), 2u);
  EXPECT_EQ(list.dump().substr(0, 9), R"({"data":[)");
  EXPECT_EQ(models::retrieve_json(cat, "org/model")["owned_by"], "p1");
  // Ids are matched with case, and a miss comes back as an error object in place of the model.
  EXPECT_EQ(models::retrieve_json(cat, "Org/Model").dump(),
            R"({"error":{"code":"model_not_found","message":"model 'Org/Model' not found",)"
            R"("type":"invalid_request_error"}})");
  EXPECT_EQ(models::list_json({}).dump(), R"({"data":[],"object":"list"})");
}

TEST(OpenAiPassthrough, RewriteAndValidate) {
  // The prompt becomes a single user message that replaces any messages the body already had;
  // stream and model are kept.
  auto r = passthrough::rewrite_completion(
      json::parse(R"({"prompt":"P","messages":[{"role":"x"}],"stream":true,"model":"m"})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->dump(), R"({"messages":[{"content":"P","role":"user"}],"model":"m","stream":true})");
  // A prompt that is a list, a missing prompt and a body that is not an object all get the same
  // message.
  for (const char* bad : {R"({"prompt":["a"]})", R"({})", R"([1])", R"("P")"})
    EXPECT_EQ(passthrough::rewrite_completion(json::parse(bad)).error(),
              "completions request requires `prompt`");
  EXPECT_EQ(passthrough::validate(json::parse("{}")), "embeddings request requires `model`");
  EXPECT_EQ(passthrough::validate(json::parse("[]")), "embeddings request requires `model`");
  // Only the presence of the keys is checked, model before input: a null model passes and the
  // complaint moves on to input. With both present, nullopt means valid.
  EXPECT_EQ(passthrough::validate(json::parse(R"({"model":null})")),
            "embeddings request requires `input`");
  EXPECT_EQ(passthrough::validate(json::parse(R"({"model":null,"input":null})")), std::nullopt);
}

}  // namespace
}  // namespace vesk::serve::openai
