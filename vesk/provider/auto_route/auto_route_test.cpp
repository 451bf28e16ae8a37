// The routing rules, the rate-limit test, the route log and the routing provider's locking,
// with scripted delegates.
#include "vesk/provider/auto_route/auto_route.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "vesk/provider/auto_route/routing.h"
#include "vesk/provider/auto_route/selvo.h"
#include "vesk/provider/sampling.h"

namespace vesk::provider::auto_route {
namespace {

using routing::Decision;

// Each row parses its TOML and decides one prompt, so a failing row may point at parse_rules or at
// decide. A wanted nullopt covers two cases: the whole rule list was discarded, or the rules were
// kept and none of them matched. The row's name is printed when the comparison fails.
TEST(RoutingRules, Table) {
  struct Case {
    const char* name;
    const char* toml;
    std::string prompt;
    std::optional<Decision> want;
  };
  // 100 characters against a limit of 60, so the expected matched_on is exactly 60 of them.
  const std::string long_prompt = std::string(100, 'x');
  // 70 three-byte characters: the cut falls after the 60th, never inside one.
  std::string wide;
  // Three bytes each give 210 bytes in all. Sixty characters end at byte 180, which is why the
  // expected value is substr(0, 180); a cut by bytes would stop after 20 characters.
  for (int i = 0; i < 70; ++i) wide += "\xe2\x82\xac";
  // Decision lists its fields as provider, model, reason, complexity, matched_on, while a
  // positional rule is written as phrases, complexity, provider, model, reason. So [['a'], 'hard',
  // 'p', 'm', 'why'] has to come out as {"p", "m", "why", "hard", "a"}.
  const Case cases[] = {
      {"case folded on both sides", "[[rules]]\nmatch_any=['Refactor']\nprovider='p'\nmodel='m'\n",
       "please REFACTOR this", Decision{"p", "m", "", "", "please REFACTOR this"}},
      {"full Unicode lower-casing", "[[rules]]\nmatch_any=['STRASSE Ä']\nprovider='p'\nmodel='m'\n",
       "die strasse ä", Decision{"p", "m", "", "", "die strasse ä"}},
      {"substrings, not words", "[[rules]]\nmatch_any=['test']\nprovider='p'\nmodel='m'\n",
       "the latest", Decision{"p", "m", "", "", "the latest"}},
      {"first match wins",
       "[[rules]]\nmatch_any=['a']\nprovider='p1'\nmodel='m1'\ncomplexity='c'\nreason='r'\n"
       "[[rules]]\nmatch_any=['a']\nprovider='p2'\nmodel='m2'\n",
       "a", Decision{"p1", "m1", "r", "c", "a"}},
      {"empty phrase matches all", "[[rules]]\nmatch_any=['']\nprovider='p'\nmodel='m'\n", "z",
       Decision{"p", "m", "", "", "z"}},
      {"empty list never matches", "[[rules]]\nmatch_any=[]\nprovider='p'\nmodel='m'\n", "z",
       std::nullopt},
      {"no match_any never matches", "[[rules]]\nprovider='p'\nmodel='m'\n", "z", std::nullopt},
      {"one bad rule empties the list",
       "[[rules]]\nmatch_any=['a']\nprovider='p'\nmodel='m'\n[[rules]]\nmatch_any=['a']\n"
       "provider='q'\n",
       "a", std::nullopt},
      {"wrong type empties the list", "[[rules]]\nmatch_any='a'\nprovider='p'\nmodel='m'\n", "a",
       std::nullopt},
      {"repeated key empties the list",
       "[[rules]]\nmatch_any=['a']\nprovider='p'\nprovider='q'\nmodel='m'\n", "a", std::nullopt},
      {"positional form", "rules=[[['a'], 'hard', 'p', 'm', 'why']]\n", "a",
       Decision{"p", "m", "why", "hard", "a"}},
      {"positional form without reason", "rules=[[['a'], 'hard', 'p', 'm']]\n", "a",
       Decision{"p", "m", "", "hard", "a"}},
      {"positional form too short", "rules=[[['a'], 'hard', 'p']]\n", "a", std::nullopt},
      {"matched_on is 60 characters", "[[rules]]\nmatch_any=['x']\nprovider='p'\nmodel='m'\n",
       long_prompt, Decision{"p", "m", "", "", std::string(60, 'x')}},
      {"matched_on cut between characters",
       "[[rules]]\nmatch_any=['\xe2\x82\xac']\nprovider='p'\nmodel='m'\n", wide,
       Decision{"p", "m", "", "", wide.substr(0, 180)}},
      {"syntax error", "[[rules]\n", "a", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(routing::decide(c.prompt, routing::parse_rules(c.toml)), c.want) << c.name;
}

// Steps through one home directory as its routing.toml goes from absent to valid to malformed,
// loading again each time, so a cached rule list would fail the later checks.
TEST(RoutingRules, FileIsReadOnEveryCallAndLastDecisionStays) {
  testkit::TempHome home;
  // With no file written yet, loading gives an empty list and not an error.
  EXPECT_TRUE(routing::load_rules().empty());
  testkit::write_file(home.path() / ".vesk/routing.toml",
                      "[[rules]]\nmatch_any=['fix']\nprovider='p'\nmodel='m'\n");
  auto d = routing::decide("fix it", routing::load_rules());
  ASSERT_TRUE(d);
  // decide only computes a result; the slot changes when the caller records it.
  routing::record(*d);
  // A prompt without a match must leave the slot alone, so last() still gives the decision for
  // "fix it".
  EXPECT_FALSE(routing::decide("nothing", routing::load_rules()));
  EXPECT_EQ(routing::last(), d);
  // This is valid TOML, but rules is an integer and not an array, so it reaches the shape check
  // past the parser and still gives no rules.
  testkit::write_file(home.path() / ".vesk/routing.toml", "rules = 3\n");
  EXPECT_TRUE(routing::load_rules().empty());
}

// The kind of error matters as much as its text. An http error counts by its status, so 429
// written only in the message is not enough; a provider error counts by phrases in its message; a
// config error does not count even with matching words.
TEST(RateLimit, Table) {
  struct Case {
    Error error;
    bool want;
  };
  const Case cases[] = {
      {Error::http("x", 429), true},
      {Error::http("x", 503), false},
      {Error::http("429 in the text"), false},
      {Error::provider("API 429 Too Many Requests: {}"), true},
      {Error::provider("rate_limit_error"), true},
      {Error::provider("Too Many Requests"), true},
      {Error::provider("Your credit balance is too low"), true},
      {Error::provider("insufficient_quota"), true},
      {Error::provider("billing"), true},
      {Error::provider("out of credits"), true},
      {Error::provider("Rate limit reached"), false},
      {Error::provider("API 401 Unauthorized"), false},
      {Error::config("429 rate_limit"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(selvo::is_rate_limit(c.error), c.want) << c.error.display();
}

TEST(PythonLiteral, EscapesEverythingThatCouldEndIt) {
  // The expected text is a raw string, so its backslashes are literal: newline and carriage return
  // become two-character escapes and the other control byte becomes \x01. In the input, g is not a
  // hex digit, so it ends the C++ escape before it.
  EXPECT_EQ(selvo::python_string_literal("a'b\"c\\d\ne\rf\x01g"), R"('a\'b\"c\\d\ne\rf\x01g')");
  // The first two bytes encode U+0085, a control character that must be escaped although it is not
  // ASCII; the printable euro sign after it passes through as it is.
  EXPECT_EQ(selvo::python_string_literal("\xc2\x85\xe2\x82\xac"), "'\\x85\xe2\x82\xac'");
}

class RouteLog : public ::testing::Test {
 protected:
  // The flag outlives a single test, so it is put back here; left on, messages in later tests
  // would be queued and not written to stderr.
  void TearDown() override { route_log::set_tui_active(false); }
};

TEST_F(RouteLog, QueueTable) {
  route_log::set_tui_active(true);
  EXPECT_TRUE(route_log::is_tui_active());
  (void)route_log::drain_log_messages();
  for (const char* m : {"one", "two", "three"}) route_log::route_log(m);
  EXPECT_EQ(route_log::drain_log_messages(), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(route_log::drain_log_messages().empty());
  // Queued while the flag is on and drained after it goes off, which shows that the switch neither
  // prints nor drops messages already waiting.
  route_log::route_log("kept");
  route_log::set_tui_active(false);
  EXPECT_FALSE(route_log::is_tui_active());
  // Capture begins only after the flag is off, so it sees the direct path alone: the message plus
  // one newline.
  testing::internal::CaptureStderr();
  route_log::route_log("auto-route: switched to B");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "auto-route: switched to B\n");
  // Only "kept" is here; the message that went to stderr must not be queued as well.
  EXPECT_EQ(route_log::drain_log_messages(), std::vector<std::string>{"kept"});
  EXPECT_TRUE(route_log::drain_log_messages().empty());
}

// A delegate whose stream can be held open until the test lets it go, and that answers with a
// scripted first item.
class Scripted final : public Provider {
 public:
  Scripted(std::string model, std::vector<EventItem> items)
      : model_(std::move(model)), items_(std::move(items)) {}
  std::string_view name() const override { return "scripted"; }
  std::string effective_provider_id() const override { return "scripted"; }
  std::string_view model() const override { return model_; }
  void set_model(std::string model) override { model_ = std::move(model); }
  bool supports_tools() const override { return true; }
  bool supports_images() const override { return false; }
  // Counts the call, optionally blocks, then hands back a receiver already loaded with copies of
  // the script, so no sending thread is needed and the same script can be streamed again.
  Result<EventStream> stream(std::string_view, std::span<const ApiMessage>,
                             std::span<const ToolDef>, std::optional<std::string_view>,
                             std::optional<std::uint32_t>) const override {
    ++calls;
    if (hold) {
      // A promise can be fulfilled only once, so a delegate with hold set supports a single stream
      // call.
      entered.set_value();
      released.wait();
    }
    auto [tx, rx] = rt::channel<EventItem>(16);
    for (const auto& i : items_) (void)tx.try_send(i);
    // rx is a structured binding, which a return statement does not move implicitly, so the move
    // is spelled out.
    return std::move(rx);
  }
  // stream is const, so whatever it changes for the test to observe has to be mutable.
  mutable int calls = 0;
  bool hold = false;
  mutable std::promise<void> entered;
  // Must be given a valid future before stream runs with hold set, because waiting on an empty one
  // is undefined.
  std::shared_future<void> released;

 private:
  std::string model_;
  std::vector<EventItem> items_;
};

std::vector<EventItem> text(const char* t) {
  return {Event{Event::TextDelta{t}}, Event{Event::Done{"end_turn"}}};
}

// Parks one thread inside the delegate's stream and calls the provider from another. model() and
// set_model() must return at once with a fallback or without effect; if they waited for the lock,
// the test would hang, since the release comes later in this same thread.
TEST(Provider, LocksAreOnlyTriedOutsideStream) {
  // Unset for the test because model() falls back to this variable while the delegate is busy, and
  // a value from the developer's shell would change the result.
  testkit::ScopedEnv model_var("ANTHROPIC_MODEL", nullptr);
  auto d = std::make_unique<Scripted>("m1", text("x"));
  // Ownership moves into the provider below; the pointer stays usable because the provider keeps
  // this delegate, its reroute callback never producing a replacement.
  Scripted* raw = d.get();
  std::promise<void> release;
  // hold and released are set before the second thread starts, so that thread reads them without
  // further synchronization.
  raw->hold = true;
  raw->released = release.get_future().share();
  AutoRouteProvider p("label", std::move(d),
                      []() -> Result<env_cache::Route> { return fail(Error::config("no")); });
  EXPECT_EQ(p.model(), "m1");
  // The async policy is required: a deferred call would run only at get(), and the wait on entered
  // would never end.
  auto running = std::async(std::launch::async,
                            [&] { return p.stream("", {}, {}, std::nullopt, std::nullopt); });
  // From here until release is set, the other thread is known to be inside the delegate's stream.
  raw->entered.get_future().wait();
  EXPECT_EQ(p.model(), "auto-routed");
  {
    // While the delegate is busy, the environment variable wins over the "auto-routed"
    // placeholder.
    testkit::ScopedEnv set("ANTHROPIC_MODEL", "from-env");
    EXPECT_EQ(p.model(), "from-env");
  }
  // Has no effect while the stream call is held; the later check for "m1" proves that it is not
  // applied afterwards either.
  p.set_model("dropped");
  // Must come before running.get(), which would otherwise wait for a stream that cannot finish.
  release.set_value();
  ASSERT_TRUE(running.get());
  EXPECT_EQ(p.model(), "m1");
  p.set_model("m2");
  EXPECT_EQ(p.model(), "m2");
  // The provider reports its own label, not the delegate's "scripted".
  EXPECT_EQ(p.effective_provider_id(), "label");
  EXPECT_FALSE(p.supports_images());
  EXPECT_EQ(raw->calls, 1);
}

TEST(Provider, FirstItemDecidesFailover) {
  route_log::set_tui_active(true);
  (void)route_log::drain_log_messages();
  testkit::TempHome home;  // no helper there: the limit notice quietly does nothing
  int reroutes = 0;
  // Both providers below share this callback and its counter, so the count staying at 1 after the
  // second one shows that it did not reroute.
  auto reroute = [&]() -> Result<env_cache::Route> {
    ++reroutes;
    return env_cache::Route{"B", std::make_unique<Scripted>("mb", text("from B")), ""};
  };
  AutoRouteProvider limited(
      "A",
      std::make_unique<Scripted>(
          "ma", std::vector<EventItem>{fail(Error::provider("API 429 Too Many Requests: {}"))}),
      reroute);
  auto s = limited.stream("", {}, {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(s);
  // The rate-limit error was the old delegate's first item, yet the caller receives B's text
  // first: the failed item is consumed, not forwarded.
  auto first = s->recv();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->get_if<Event::TextDelta>()->text, "from B");
  EXPECT_EQ(reroutes, 1);
  EXPECT_EQ(route_log::drain_log_messages(),
            (std::vector<std::string>{"auto-route: A rate-limited, switching...",
                                      "auto-route: switched to B"}));

  // Any other first item, an error among them, passes untouched and nothing is rerouted.
  AutoRouteProvider other(
      "A",
      std::make_unique<Scripted>(
          "ma", std::vector<EventItem>{fail(Error::provider("API 401 Unauthorized"))}),
      reroute);
  auto o = other.stream("", {}, {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(o);
  auto item = o->recv();
  ASSERT_TRUE(item);
  // Two layers are checked: the optional shows that an item arrived, and the item itself holds an
  // error.
  ASSERT_FALSE(*item);
  EXPECT_EQ(item->error().display(), "provider error: API 401 Unauthorized");
  EXPECT_EQ(reroutes, 1);
  EXPECT_TRUE(route_log::drain_log_messages().empty());
  route_log::set_tui_active(false);
}

}  // namespace
}  // namespace vesk::provider::auto_route
