/*
 * Tests the search from its parts up to the saved files. Tokens, ranking and snippets are checked
 * on documents built in memory by doc(), while the last test saves sessions under a temporary home
 * and calls search_sessions. ids() reduces hits to "id:score" strings, so order and score are
 * compared together.
 */
#include "vesk/present/search/search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/temp_home.h"
#include "vesk/session/storage.h"

namespace vesk::present::search {
namespace {

using ::testing::ElementsAre;

// Each message gets the role "user", which the expected MatchLoc values rely on.
SearchDoc doc(std::string id, std::string title, std::vector<std::string> texts) {
  SearchDoc d{std::move(id), std::move(title), {}};
  for (auto& t : texts) d.messages.emplace_back("user", std::move(t));
  return d;
}

std::vector<std::string> ids(const std::vector<SessionHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.id + ":" + std::to_string(h.score));
  return out;
}

TEST(SessionSearch, TokensKeepLettersAndDigitsInLowerCase) {
  const struct {
    std::string_view query;
    std::vector<std::string> want;
  } cases[] = {{"Hello  World", {"hello", "world"}},
               {"?! ... --", {}},
               {"re-use", {"reuse"}},
               {"\xc3\x89t\xc3\xa9 42x \xe4\xb8\xad\xe6\x96\x87",
                {"\xc3\xa9t\xc3\xa9", "42x", "\xe4\xb8\xad\xe6\x96\x87"}},
               {"a\xe3\x80\x80"
                "b",
                {"a", "b"}}};
  for (const auto& c : cases) EXPECT_EQ(tokens(c.query), c.want) << c.query;
  // An empty token list matches nothing, and a token may match inside a word, as "need" does in
  // "needle".
  EXPECT_FALSE(contains_all("anything", {}));
  EXPECT_TRUE(contains_all("a needle here", {"need", "here"}));
}

TEST(SessionSearch, ScoresOrderAndSnippets) {
  // For "rust", s-100 scores 2 for its title and 2 for messages 0 and 2; s-300 and s-200 reach 3
  // through three messages each; s-050 has no match and is left out.
  const std::vector<SearchDoc> docs = {
      doc("s-100", "Rust build", {"rust is fine", "no", "more rust"}),
      doc("s-300", "Other", {"rust one", "rust two", "rust three"}),
      doc("s-200", "Other", {"x rust", "y", "rust z", "zz rust"}),
      doc("s-050", "Nothing", {"none"}),
  };
  const auto hits = search_docs(docs, "RUST");
  // 2 + 2 = 4 first; then the two 3s, the larger id first.
  EXPECT_THAT(ids(hits), ElementsAre("s-100:4", "s-300:3", "s-200:3"));
  EXPECT_THAT(hits[0].matches,
              ElementsAre(MatchLoc{"user", "rust is fine", 0}, MatchLoc{"user", "more rust", 2}));
  // A query of dots has no tokens, so the search ends before looking at a document.
  EXPECT_TRUE(search_docs(docs, "...").empty());
  // A hyphen in the query is dropped, so the hyphenated text does not match.
  EXPECT_TRUE(search_docs({doc("s-1", "t", {"re-use it"})}, "re-use").empty());
  EXPECT_EQ(search_docs({doc("s-1", "t", {"reuse it"})}, "re-use").size(), 1u);

  // A match at character 100 starts the snippet at character 70.
  const std::string text = std::string(100, 'a') + "needle" + std::string(100, 'b');
  // The snippet's 80 characters are 30 before the match, the 6 of the match and 44 after it.
  EXPECT_EQ(snippet(text, {"needle"}), std::string(30, 'a') + "needle" + std::string(44, 'b'));
  const std::string early = "0123456789needle and more";
  // The match is at character 10, so the snippet begins at 0, and the whole text is shorter than
  // 80 characters.
  EXPECT_EQ(snippet(early, {"needle"}), early);
  // Without a match the snippet starts at the beginning of the text.
  EXPECT_EQ(snippet("  spaced  ", {"zzz"}), "spaced");
  // Positions count characters, not bytes.
  const std::string wide = std::string(40, 'x') + "\xc3\xa9\xc3\xa9" + "needle";
  // The match is at character 42 and the start at 12, which leaves 28 of the 40 x's; counted in
  // bytes the match would be at 44 and leave 26.
  EXPECT_EQ(snippet(wide, {"needle"}), std::string(28, 'x') + "\xc3\xa9\xc3\xa9needle");
}

TEST(SessionSearch, SearchesTheSavedSessions) {
  testkit::TempHome home;
  EXPECT_TRUE(search_sessions("anything").empty());  // no sessions directory
  const auto dir = home.path() / ".vesk" / "sessions";
  session::Session a("s-1000", home.path());
  a.set_title("Deploy notes");
  a.messages_mut().push_back(provider::ApiMessage::user_text("how to deploy the server"));
  // Only the tool result is searched; the tool call named "deploy" adds nothing to the text.
  a.messages_mut().push_back(
      provider::ApiMessage{"user",
                           {provider::ContentBlock::ToolResult{"t", "deploy log: ok", std::nullopt},
                            provider::ContentBlock::ToolUse{"t", "deploy", {{"deploy", 1}}}}});
  session::Session b("s-2000", home.path());
  b.messages_mut().push_back(provider::ApiMessage::user_text("unrelated"));
  ASSERT_TRUE(session::save_to_dir(a, dir));
  ASSERT_TRUE(session::save_to_dir(b, dir));
  // This file does not load, and it must neither stop the search nor appear among the hits.
  testkit::write_file(dir / "s-3000.toml", "this is not a session = [");
  const auto hits = search_sessions("Deploy");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "s-1000");
  // 2 for the title and 1 for each of the two messages.
  EXPECT_EQ(hits[0].score, 4u);
  EXPECT_THAT(hits[0].matches, ElementsAre(MatchLoc{"user", "how to deploy the server", 0},
                                           MatchLoc{"user", "deploy log: ok", 1}));
  EXPECT_EQ(doc_from_session(b).title, "s-2000");
  EXPECT_EQ(message_text(a.messages()[1]), "deploy log: ok ");
}

}  // namespace
}  // namespace vesk::present::search
