// Tests of the conversation in memory: ids, titles, the prompt log, the shapes of pushed
// messages, truncations, snapshots and stamps.
#include "vesk/session/session.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testkit/temp_home.h"
#include "vesk/util/rt/process.h"

namespace vesk::session {
namespace {

using provider::ApiMessage;
using provider::ContentBlock;
namespace fs = std::filesystem;

ApiMessage assistant(std::string text) {
  ApiMessage m;
  m.role = "assistant";
  m.content.emplace_back(ContentBlock::Text{std::move(text)});
  return m;
}

// A message with the user role that holds just a tool result. The truncation and query tests use
// it to show that the role alone does not make a prompt.
ApiMessage results(std::string id) {
  ApiMessage m;
  m.role = "user";
  m.content.emplace_back(ContentBlock::ToolResult{std::move(id), "ok", std::nullopt});
  return m;
}

TEST(Session, IdsAreMillisecondsAndNeverRepeat) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 500; ++i) {
    const std::string id = Session::create("/w").id();
    // rfind with position 0 can match only at the start, so this is a prefix test that does not
    // scan the string.
    ASSERT_EQ(id.rfind("s-", 0), 0u) << id;
    ids.push_back(std::stoull(id.substr(2)));
  }
  // Just a lower bound is tested, since ids made within one millisecond count upward and can run
  // ahead of the clock.
  EXPECT_GE(ids.front(), static_cast<std::uint64_t>(before));
  // Faster than the clock: each id is one more than the last when the millisecond is the same.
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_GT(ids[i], ids[i - 1]);
}

TEST(Session, TitleRule) {
  const std::string a250(250, 'a'), a200(200, 'a');
  std::string e201;  // 201 scalar values of two bytes each
  for (int i = 0; i < 201; ++i) e201 += "\u00e9";
  // Blanks are trimmed at both ends, each newline becomes a space, and the title is cut at 200
  // characters, counted as scalar values and not bytes: 201 two-byte characters keep 400 bytes
  // plus the ellipsis, while exactly 200 get none. In the case of 199 b's, three spaces and xyz,
  // the first 200 characters end in a space, which is dropped before the ellipsis. A carriage
  // return inside the text stays, and U+3000 and U+00A0 count as blanks.
  struct Case {
    std::string prompt, title;
  } cases[] = {
      {"  hello\nworld  ", "hello world"},
      {a250, a200 + "\u2026"},
      {a200, a200},
      {e201, e201.substr(0, 400) + "\u2026"},
      {std::string(199, 'b') + "   xyz", std::string(199, 'b') + "\u2026"},
      {"a\r\nb", "a\r b"},
      {"   ", ""},
      {"\u3000x\u00a0", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(metadata::title_from_text(c.prompt), c.title) << c.prompt;
}

TEST(Session, TitleSetOnceByFirstNonBlankPrompt) {
  // push_user logs prompts under the home directory when the logs folder exists, so a temporary
  // home keeps the test out of the real one.
  testkit::TempHome home;
  Session s("s-1", "/w");
  s.push_user("   ");
  EXPECT_EQ(s.title(), std::nullopt);
  s.push_user("  hello\nworld  ");
  s.push_user("later");
  EXPECT_EQ(s.title(), "hello world");
  ASSERT_EQ(s.messages().size(), 3u);
  // The blank prompt gives no title, yet it is kept as a message with its spaces.
  EXPECT_EQ(s.messages()[0], ApiMessage::user_text("   "));
}

TEST(Session, PromptLogLine) {
  testkit::TempHome home;
  // Quotes and newlines in the prompt are escaped, so one record stays on one line and the final
  // newline can serve as the separator.
  EXPECT_EQ(log::user_line("say \"hi\"\n", 42),
            "{\"kind\":\"user\",\"seq\":0,\"text\":\"say \\\"hi\\\"\\n\",\"ts\":42}\n");
  // The directory is not created: without it nothing is written and nothing fails.
  Session s("s-7", "/w");
  s.push_user("first");
  EXPECT_FALSE(fs::exists(home.path() / ".vesk" / "logs"));
  fs::create_directories(home.path() / ".vesk" / "logs");
  s.push_user("second");
  // An image prompt joins the conversation but adds no log line. That is why one newline is
  // counted after two pushes, and "first" is not written later once the folder exists.
  s.push_user_image("picture", {"base64", "image/png", "AAAA"});
  const std::string text = testkit::read_file(home.path() / ".vesk/logs/s-7.jsonl");
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  const auto line = nlohmann::json::parse(text);
  EXPECT_EQ(line["kind"], "user");
  EXPECT_EQ(line["seq"], 0);
  EXPECT_EQ(line["text"], "second");
  EXPECT_TRUE(line["ts"].is_number_unsigned());
  // Compares raw bytes, because the parsed object above cannot show the order in which the keys
  // were written.
  EXPECT_EQ(text.rfind("{\"kind\":\"user\",\"seq\":0,\"text\":\"second\",\"ts\":", 0), 0u);
  ASSERT_EQ(s.messages().size(), 3u);
  ASSERT_EQ(s.messages()[2].content.size(), 2u);
  EXPECT_TRUE(s.messages()[2].content[1].is<ContentBlock::Image>());
}

TEST(Session, PushAssistantShapes) {
  Session s("id", "/w");
  // With neither text nor calls there is nothing to say, and no empty message is added.
  s.push_assistant("", {});
  EXPECT_TRUE(s.messages().empty());
  const std::vector<ToolCallRecord> calls = {{"a", "read", {{"path", "x"}}},
                                             {"b", "grep", nlohmann::json::object()}};
  s.push_assistant("", calls);
  ASSERT_EQ(s.messages().size(), 1u);
  EXPECT_EQ(s.messages()[0].role, "assistant");
  // The empty text gives no block of its own; just the two calls are there.
  ASSERT_EQ(s.messages()[0].content.size(), 2u);
  EXPECT_EQ(s.messages()[0].content[1].get_if<ContentBlock::ToolUse>()->id, "b");
  const std::vector<ContentBlock::Thinking> thinking = {{"mull", "sig"}};
  s.push_assistant("text", calls, thinking);
  const auto& m = s.messages()[1];
  // One thinking block, one text block and two calls, in that order.
  ASSERT_EQ(m.content.size(), 4u);
  EXPECT_TRUE(m.content[0].is<ContentBlock::Thinking>());
  EXPECT_EQ(m.content[1].get_if<ContentBlock::Text>()->text, "text");
}

TEST(Session, PushToolResultsKeepsOrderAndFlags) {
  Session s("id", "/w");
  s.push_tool_results({});
  EXPECT_TRUE(s.messages().empty());
  // "b" comes before "a" to show that results keep the order given and are not sorted by id.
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

TEST(Session, TruncateToPromptTurns) {
  // [P0, A, R, A, P1, A]
  const std::vector<ApiMessage> conv = {
      ApiMessage::user_text("p0"), assistant("a"), results("r"), assistant("b"),
      ApiMessage::user_text("p1"), assistant("c")};
  // Tool results have the user role but do not count as prompt turns, so the turns start at
  // indexes 0 and 4. n = 1 cuts before index 4 and keeps four messages; n = 2 and n = 7 find no
  // later turn to cut at and keep all six.
  struct Case {
    std::size_t n, kept;
  } cases[] = {{0, 0}, {1, 4}, {2, 6}, {7, 6}};
  for (const auto& c : cases) {
    Session s("id", "/w");
    // Filled through messages_mut and not push_user, which would also set a title and write to the
    // prompt log; this test has no temporary home.
    s.messages_mut() = conv;
    s.truncate_to_prompt_turns(c.n);
    EXPECT_EQ(s.messages(), std::vector<ApiMessage>(conv.begin(), conv.begin() + c.kept)) << c.n;
  }
  Session lead("id", "/w");
  lead.messages_mut() = {assistant("before"), ApiMessage::user_text("p0")};
  lead.truncate_to_prompt_turns(0);
  EXPECT_EQ(lead.messages().size(), 1u);  // what precedes the first prompt turn stays
}

TEST(Session, TruncateOldestDistilled) {
  const std::vector<ApiMessage> conv = {ApiMessage::user_text("p0"), assistant("a"),
                                        ApiMessage::user_text("p1"), results("r"),
                                        ApiMessage::user_text("p2"), assistant("c")};
  // The prompt turns start at 0, 2 and 4, and the kept part begins at one of them, so an answer is
  // not left without its prompt. n = 1 keeps from index 2. n = 5 still keeps the last prompt and
  // its answer, from index 4. n = 0 changes nothing and adds no summary.
  struct Case {
    std::size_t n;
    std::size_t first_kept;  // index into conv; conv.size() for unchanged
  } cases[] = {{5, 4}, {1, 2}, {0, 6}};
  for (const auto& c : cases) {
    Session s("id", "/w");
    s.messages_mut() = conv;
    s.truncate_oldest_distilled(c.n, "summary");
    if (c.first_kept == conv.size()) {
      EXPECT_EQ(s.messages(), conv);
      continue;
    }
    std::vector<ApiMessage> want(conv.begin() + c.first_kept, conv.end());
    // The summary becomes the first block of the kept prompt rather than a message of its own, so
    // the kept part still opens with a single user message.
    want[0].content.insert(want[0].content.begin(), ContentBlock::Text{"summary"});
    EXPECT_EQ(s.messages(), want) << c.n;
  }
  // With one prompt turn there is nothing older to drop, so even n = 3 leaves the conversation
  // alone and inserts no summary.
  Session one("id", "/w");
  one.messages_mut() = {ApiMessage::user_text("only"), assistant("a")};
  one.truncate_oldest_distilled(3, "s");
  EXPECT_EQ(one.messages().size(), 2u);
  EXPECT_EQ(one.messages()[0], ApiMessage::user_text("only"));
}

TEST(Session, SnapshotsTurnsAndQueries) {
  testkit::TempHome home;
  Session s("id", "/w");
  s.messages_mut() = {ApiMessage::user_text("p0"), assistant("a"), results("r"), assistant("b")};
  EXPECT_EQ(s.turns(), 2u);
  // Restoring before a snapshot was taken reports false.
  EXPECT_FALSE(s.restore_snapshot());
  s.take_snapshot();
  s.push_user("p1");
  // Restoring drops p1 and uses the snapshot up, which is why a second call reports false.
  EXPECT_TRUE(s.restore_snapshot());
  EXPECT_EQ(s.messages().size(), 4u);
  EXPECT_FALSE(s.restore_snapshot());
  // The search passes over the later tool result, which has the user role but no text, and reaches
  // p0.
  EXPECT_EQ(s.last_user_text(), "p0");
  EXPECT_FALSE(s.last_user_turn_has_native_image());
  s.push_user_image("look", {"base64", "image/png", "AA"});
  EXPECT_EQ(s.last_user_text(), "look");
  EXPECT_TRUE(s.last_user_turn_has_native_image());
}

TEST(Session, StampsBranchFromGitAndProviderModel) {
  testkit::TempHome home;
  testkit::TempDir repo;
  // The identity comes from -c options because a commit needs one and the temporary home has no
  // git configuration to supply it. The ASSERT returns from the lambda alone, so the test goes on
  // after a failed git command.
  auto git = [&](std::vector<std::string> args) {
    rt::Command c;
    c.argv = {"git", "-C", repo.path().string(), "-c", "user.name=t", "-c", "user.email=t@t"};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    auto r = rt::run(c);
    ASSERT_TRUE(r && r->status.success()) << (r ? r->err : "");
  };
  // -b fixes the branch name, which would otherwise depend on the git version and its settings.
  git({"init", "-q", "-b", "topic"});
  // The later detached checkout needs a commit to point at.
  git({"commit", "-q", "--allow-empty", "-m", "x"});
  fs::create_directories(repo.path() / "sub");
  // Starts in a subdirectory, so the branch has to be found from below the top of the repository.
  Session s = Session::create(repo.path() / "sub");
  metadata::stamp_branch(s, s.workdir());
  EXPECT_EQ(s.branch, "topic");
  metadata::stamp_provider_model(s, "anthropic", "m1");
  metadata::stamp_provider_model(s, "", "m2");
  // An empty provider replaces the earlier one and is stored as an empty string, not as absent.
  EXPECT_EQ(s.provider, "");
  EXPECT_EQ(s.model, "m2");

  git({"checkout", "-q", "--detach"});
  Session detached = Session::create(repo.path());
  metadata::stamp_branch(detached, repo.path());
  // A detached HEAD has no branch name, so the field stays unset.
  EXPECT_EQ(detached.branch, std::nullopt);
  // A recorded branch is kept.
  metadata::stamp_branch(s, repo.path());
  // The repository is detached by now, yet the stamp neither clears nor changes "topic".
  EXPECT_EQ(s.branch, "topic");
}

}  // namespace
}  // namespace vesk::session
