// Forced JSON bytes, the walker's self-disable rule, draft composition, and the masked and
// unmasked greedy picks.
#include "win-tarvo-server/sample/grammar_walker.h"

#include <gtest/gtest.h>

#include "testkit/scoped_env.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/sample/sampler.h"
#include "win-tarvo-server/sample/draft_argmax.h"

namespace quon {
namespace {

// One token per printable byte (ids 0..93 for '!'..'~'), the space as 94, and "rue" as 95 (with
// "ru" on the way), so a forced "rue" encodes to one id.
const Tokenizer& tokenizer() {
  static const Tokenizer t = [] {
    std::string vocab;
    for (int c = '!'; c <= '~'; ++c) {
      std::string s(1, static_cast<char>(c));
      // The vocabulary is spliced into JSON text, so the quote and the backslash need escaping
      // there.
      if (c == '"' || c == '\\') s = "\\" + s;
      vocab += "\"" + s + "\":" + std::to_string(c - '!') + ",";
    }
    // ByteLevel writes a space as U+0120. "ru" needs an entry of its own because the second merge
    // builds on it.
    vocab += "\"\\u0120\":94,\"rue\":95,\"ru\":96";
    // Without a prefix space, forced bytes encode as they stand; an added space would put id 94 in
    // front of them.
    const std::string doc = R"({"model":{"type":"BPE","merges":["r u","ru e"],"vocab":{)" + vocab +
                            R"(}},"pre_tokenizer":{"type":"ByteLevel",)" +
                            R"("add_prefix_space":false},"decoder":{"type":"ByteLevel"}})";
    return Tokenizer::from_json(json::parse(doc));
  }();
  return t;
}

// Holds for '!' to '~' only; a space would give -1 instead of 94.
int32_t id(char c) { return c - '!'; }

// The text before the brace is not inert: the t of "<tool_call>" opens a literal, which the o
// abandons, leaving the walker idle until the brace. In the tool rows the closing quote is forced
// along with the name, and the run ends after it.
TEST(GrammarWalker, ForcedBytesTable) {
  struct Case {
    const char* tool;
    const char* fed;
    const char* pending;
    int32_t budget;
    const char* forced;
  } cases[] = {
      {"", "{\"k\": t", "", 8, "rue"},
      {"", "{\"k\": t", "", 2, "ru"},
      {"", "[", "f", 8, "alse"},
      {"", "{\"k\": ", "n", 8, "ull"},
      {"", "[t", "", 0, ""},
      {"", "plain prose here", "", 8, ""},
      {"", "{\"k\":1}", "", 8, ""},    // finished
      {"", "{\"k\":1} {", "", 8, ""},  // a new value: a key or the end may follow
      {"", "{\"k\":", "", 8, ""},      // whitespace or any value may follow
      {"", "{\"k\"", "", 8, ""},       // whitespace or the colon
      {"", "{\"k\":tx", "", 8, ""},    // the x abandoned the value
      {"", "{\"k\":tx", "[n", 8, "ull"},
      {"", "12", "", 8, ""},  // an open top-level number
      {"get_weather", "<tool_call>{\"name\":\"get_w", "", 64, "eather\""},
      {"get_weather", "<tool_call>{\"name\":\"get", "_w", 64, "eather\""},
      {"get_weather", "<tool_call>{\"name\":\"get_w", "", 3, "eat"},
  };
  for (const Case& c : cases) {
    GrammarWalker w(c.tool);
    w.feed(c.fed);
    EXPECT_EQ(w.forced_after(c.pending, c.budget), c.forced)
        << "fed=" << c.fed << " pending=" << c.pending << " budget=" << c.budget;
  }
}

// In "plain" the n opens a literal and the space after it breaks it, so the walker ends up idle
// again. A finished object still counts as armed, since only a walker waiting for its first value
// is idle; forced_after has its own check for the finished state.
TEST(GrammarWalker, ArmedAndAbandoned) {
  struct Case {
    const char* fed;
    bool armed;
  } cases[] = {{"plain prose here", false},
               {"{", true},
               {"{\"k\":tx", false},
               {"{\"k\":1}", true},
               {"", false}};
  for (const Case& c : cases) {
    GrammarWalker w;
    w.feed(c.fed);
    EXPECT_EQ(w.armed(), c.armed) << c.fed;
  }
}

// In the last row the second round is refused entirely, yet the totals are 32 and 16, exactly
// half, so the walker stays on. The 31 refused drafts do nothing until one more reaches the
// threshold.
TEST(GrammarWalker, SelfDisableRule) {
  struct Case {
    std::vector<std::pair<int32_t, int32_t>> rounds;
    bool enabled;
  } cases[] = {{{{32, 15}}, false},
               {{{32, 16}}, true},
               {{{31, 0}}, true},
               {{{31, 0}, {1, 0}}, false},
               {{{16, 16}, {16, 0}}, true}};
  for (const Case& c : cases) {
    GrammarWalker w;
    for (auto [p, a] : c.rounds) w.record(p, a);
    EXPECT_EQ(w.enabled(), c.enabled);
  }
  GrammarWalker w;
  w.feed("{\"k\": ");
  w.record(32, 0);
  // With the walker still on, this t would force "rue".
  w.feed("t");
  EXPECT_EQ(w.forced_after("", 8), "") << "a disabled walker forces nothing";
  EXPECT_FALSE(w.armed());
}

TEST(ComposeDrafts, Table) {
  const Tokenizer& t = tokenizer();
  // The expected ids below rest on this merge, so the test stops here if it fails.
  ASSERT_EQ(t.encode("rue"), std::vector<int32_t>{95});
  // A history whose last six ids occurred before, followed by "xyz!".
  std::vector<int32_t> hist;
  // The last six ids also stand at index 0, so the continuation starts at "xyz!" and runs on into
  // the repeated letters until k cuts it at eight.
  for (char c : std::string("abcdefxyz!abcdef")) hist.push_back(id(c));
  GrammarWalker literal;
  literal.feed("[");
  GrammarWalker disabled;
  disabled.feed("[");
  disabled.record(32, 0);
  struct Case {
    const GrammarWalker* w;
    const char* pending;
    std::vector<int32_t> history;
    int32_t k;
    bool topup;
    std::vector<int32_t> tokens;
    int32_t grammar;
  } cases[] = {
      {&literal, "t", {}, 0, true, {}, 0},
      {&literal, "t", {}, 4, false, {95}, 1},  // then a comma, a bracket or whitespace
      {&literal, "f", {}, 2, false, {id('a'), id('l')}, 2},
      {nullptr,
       "",
       hist,
       8,
       true,
       {id('x'), id('y'), id('z'), id('!'), id('a'), id('b'), id('c'), id('d')},
       0},
      {&disabled, "t", hist, 3, true, {id('x'), id('y'), id('z')}, 0},
      {nullptr, "", hist, 8, false, {}, 0},
  };
  // Forced "alse" encodes to four ids, of which k = 2 keeps a and l. The disabled walker adds
  // nothing, so its row holds n-gram drafts only and a grammar count of 0.
  for (const Case& c : cases) {
    ComposedDrafts d = compose_drafts(c.w, t, c.pending, c.history, c.k, c.topup);
    EXPECT_EQ(d.tokens, c.tokens) << "pending=" << c.pending << " k=" << c.k;
    EXPECT_EQ(d.grammar_count, c.grammar) << "pending=" << c.pending << " k=" << c.k;
  }
  // Grammar first, then n-gram drafts matched on a context that ends with them: the six ids
  // ending with it repeat once the forced "rue" is appended.
  std::vector<int32_t> ctx;
  // Each round adds six ids: [ t 95 , 1 and a comma. With the closing "[t" and the forced 95 the
  // context ends in , 1 , [ t 95, which also starts at index 3. The continuation from index 9 is ,
  // 1 , [ and stops there, as one of the five places is already taken.
  for (int rep = 0; rep < 2; ++rep) {
    for (char c : std::string("[t")) ctx.push_back(id(c));
    ctx.push_back(95);
    for (char c : std::string(",1,")) ctx.push_back(id(c));
  }
  for (char c : std::string("[t")) ctx.push_back(id(c));
  GrammarWalker w;
  // The arrays are left open so that the pending t starts a literal inside a value and forces
  // "rue".
  w.feed("[[true,1,[true,1,[");
  ComposedDrafts d = compose_drafts(&w, t, "t", ctx, 5, true);
  EXPECT_EQ(d.grammar_count, 1);
  EXPECT_EQ(d.tokens, (std::vector<int32_t>{95, id(','), id('1'), id(','), id('[')}));
}

// A null value stands for an unset variable. Only the exact text "0" turns a non-empty value off,
// so "off" and "false" both switch drafting on.
TEST(GrammarDraftSwitch, Table) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{nullptr, false}, {"", false},   {"0", false},
               {"1", true},      {"off", true}, {"false", true}};
  for (const Case& c : cases) {
    testkit::ScopedEnv e("QETA_GRAMMAR_DRAFT", c.value);
    EXPECT_EQ(grammar_draft_enabled(), c.on) << (c.value ? c.value : "(unset)");
  }
}

TEST(DraftArgmax, MaskedPickSkipsUnrenderableRowsUnmaskedDoesNot) {
  // The limit is shared state outside this test, so it is kept here and put back at the end. The
  // checks between are EXPECTs, which carry on after a failure and so still reach that last call.
  const int before = renderable_vocab();
  set_renderable_vocab(3);
  mx::array row = mx::array({0.0f, 2.0f, 1.0f, 9.0f}, {1, 4});
  mx::array a = spec::argmax1(row);
  EXPECT_EQ(a.shape(), (mx::Shape{1}));
  EXPECT_EQ(a.dtype(), mx::int32);
  // With a limit of 3, id 3 is out of reach despite its 9.0, and id 1 wins with 2.0. argmax_rows
  // applies no limit itself, so its caller has to mask the rows first.
  EXPECT_EQ(a.item<int32_t>(), 1);
  EXPECT_EQ(argmax_rows(row), std::vector<int32_t>{3});
  mx::array rows = mx::array({0.0f, 2.0f, 1.0f, 9.0f, 5.0f, 0.0f, 0.0f, 1.0f}, {2, 4});
  EXPECT_EQ(argmax_rows(rows), (std::vector<int32_t>{3, 0}));
  EXPECT_EQ(argmax_rows(mask_unrenderable(rows)), (std::vector<int32_t>{1, 0}));
  // A limit of 0 means no mask, so the same row now yields id 3.
  set_renderable_vocab(0);
  EXPECT_EQ(spec::argmax1(row).item<int32_t>(), 3);
  set_renderable_vocab(before);
}

}  // namespace
}  // namespace quon
