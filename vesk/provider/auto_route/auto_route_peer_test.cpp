// Automatic routing against its real neighbours: Debian's python3 running a stand-in routing
// helper in the test HOME, curl for the model lists, and loopback Messages servers.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "testkit/anthropic_sse.h"
#include "testkit/ports.h"
#include "testkit/scoped_env.h"
#include "testkit/scripted_peer.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/provider/anthropic.h"
#include "vesk/provider/auto_route/auto_route.h"
#include "vesk/provider/auto_route/env_cache.h"
#include "vesk/provider/auto_route/selvo.h"
#include "vesk/provider/resolver/env_file.h"
#include "vesk/provider/sampling.h"
#include "vesk/util/env_lock.h"
#include "vesk/util/rt/process.h"

namespace vesk::provider::auto_route {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;

// The variables a route file may set. Both the fixture and the child program start without them,
// so a developer's own keys and endpoint can't decide a test.
const char* const kRouteVars[] = {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY",
                                  "ANTHROPIC_MODEL", "ANTHROPIC_SMALL_FAST_MODEL"};

// Builds the text of one route file pointing at `peer`. `token_line` goes in verbatim, so each
// test picks the key variable and its quoting.
std::string anthropic_env(const testkit::ScriptedPeer& peer, const std::string& model,
                          const std::string& token_line) {
  return "export ANTHROPIC_BASE_URL=\"" + peer.url("") + "\"\n" + token_line + "\n" +
         "export ANTHROPIC_MODEL=\"" + model + "\"\n";
}

// The message comes back in the final error, so a different text per peer shows whose refusal
// reached the caller.
testkit::Reply rate_limited(const std::string& message) {
  return testkit::Reply::whole(
      429, json{{"type", "error"}, {"error", {{"type", "rate_limit_error"}, {"message", message}}}}
               .dump());
}

// The text of a whole answer, or "error: " and the first error item.
std::string collect(Result<EventStream> s) {
  // A request that fails to start and one that fails in its first item read the same to the tests,
  // as the provider may report a refusal either way.
  if (!s) return "error: " + s.error().display();
  std::string text;
  for (;;) {
    // The limit applies to each item, not the whole answer. When it runs out the loop ends with
    // the text gathered so far, so a stuck stream fails the comparison instead of hanging the
    // test.
    auto item = s->recv_for(std::chrono::seconds(30));
    if (!item) break;
    if (!*item) return "error: " + item->error().display();
    if (const auto* d = (*item)->get_if<Event::TextDelta>()) text += d->text;
  }
  return text;
}

// Splits without a trailing empty entry: "a\nb\n" gives "a" and "b", and an empty text gives no
// lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    // Without a final newline `nl` is npos and the count is huge; `substr` cuts it at the end of
    // the text, and the next line leaves the loop.
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

class Routing : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kRouteVars)
      vars_.emplace_back(std::make_unique<testkit::ScopedEnv>(v, nullptr));
    fs::create_directories(home_.path() / ".claude/skills");
    fs::copy(testkit::source_dir() / "vesk/provider/auto_route/testdata/selvo",
             home_.path() / ".claude/skills/selvo", fs::copy_options::recursive);
    fs::create_directories(home_.path() / "fixture");
    // With this set, route messages are held for `drain_log_messages`, which the tests compare.
    // The drain that follows throws away whatever an earlier test left behind.
    route_log::set_tui_active(true);
    (void)route_log::drain_log_messages();
  }
  void TearDown() override {
    // The flag and the time limit belong to the process, not to the fixture, so they are put back
    // for the next test.
    route_log::set_tui_active(false);
    selvo::set_route_time_limit(selvo::kRouteTimeLimit);
  }

  fs::path fixture(const std::string& name) const { return home_.path() / "fixture" / name; }
  // A missing file reads as empty, so comparing runs.txt with "" states that the helper never ran.
  std::string read(const std::string& name) const {
    std::error_code ec;
    return fs::exists(fixture(name), ec) ? testkit::read_file(fixture(name)) : std::string();
  }
  // The helper's list; `current` (when set) is the provider the last routing left in place.
  void providers(const json& list, int current = -1) {
    testkit::write_file(fixture("providers.json"), list.dump());
    // Position and cached file are written together so that the helper's next step starts from the
    // provider the cache names. Without `current` neither is touched, and an older position stays
    // until the test removes it.
    if (current >= 0) {
      testkit::write_file(fixture("pos"), std::to_string(current));
      testkit::write_file(home_.path() / ".vesk/vesk.env", list[current]["env"].get<std::string>());
    }
  }
  // Each line is a JSON string, so a provider name that contains a line break still takes one line
  // and comes back exactly.
  std::vector<std::string> marks() const {
    std::vector<std::string> out;
    for (const auto& l : lines_of(read("marks.txt")))
      out.push_back(json::parse(l).get<std::string>());
    return out;
  }

  testkit::TempHome home_;
  // Debian's interpreter, and curl, whatever the developer's PATH holds.
  testkit::ScopedEnv path_{"PATH", "/usr/bin:/bin"};
  // Each entry restores its variable when destroyed. That also undoes what a route wrote into the
  // environment during the test.
  std::vector<std::unique_ptr<testkit::ScopedEnv>> vars_;
  // The stream calls take a span over these messages, so they are kept in the fixture rather than
  // built in the call.
  std::vector<ApiMessage> hi_{ApiMessage::user_text("hi")};
};

TEST_F(Routing, CachedRouteAnswersWithoutRunningTheHelper) {
  testkit::ScriptedPeer a(testkit::Reply::sse(testkit::anthropic_sse::text_round("from A")));
  providers(
      json::array({{{"name", "A"},
                    {"env", anthropic_env(a, "A", "export ANTHROPIC_AUTH_TOKEN=\"tok-a\"")}}}),
      0);
  auto p = AutoRouteProvider::create(false);
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ((*p)->effective_provider_id(), "A");
  EXPECT_EQ(collect((*p)->stream("", hi_, {}, std::nullopt, std::nullopt)), "from A");
  // The route came from vesk.env alone: the helper recorded no run, and with no switch there is
  // nothing in the log.
  EXPECT_EQ(read("runs.txt"), "");
  EXPECT_TRUE(route_log::drain_log_messages().empty());
}

TEST_F(Routing, RateLimitSwitchesToTheNextProviderWithOnlyItsOwnKey) {
  testkit::ScriptedPeer a(rate_limited("slow down A"));
  testkit::ScriptedPeer b(testkit::Reply::sse(testkit::anthropic_sse::text_round("from B")));
  // B's file names no token: A's must not be left over for B's endpoint.
  providers(
      json::array(
          {{{"name", "A"}, {"env", anthropic_env(a, "A", "export ANTHROPIC_AUTH_TOKEN=tok-a")}},
           {{"name", "B"}, {"env", anthropic_env(b, "B", "export ANTHROPIC_API_KEY=key-b")}}}),
      0);
  auto p = AutoRouteProvider::create(false);
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(collect((*p)->stream("", hi_, {}, std::nullopt, std::nullopt)), "from B");
  EXPECT_EQ(route_log::drain_log_messages(),
            (std::vector<std::string>{"auto-route: A rate-limited, switching...",
                                      "auto-route: switched to B"}));
  EXPECT_EQ(marks(), std::vector<std::string>{"A"});
  // Creation used the cache, so the single run is the one made by the rate limit, and it asks for
  // the next provider.
  EXPECT_EQ(read("runs.txt"), "auto-route vesk --next\n");
  EXPECT_EQ((*p)->effective_provider_id(), "B");

  ASSERT_EQ(a.requests().size(), 1u);
  ASSERT_EQ(b.requests().size(), 1u);
  // An ANTHROPIC_AUTH_TOKEN and an ANTHROPIC_API_KEY both travel in the x-api-key header, so this
  // one header shows which key each endpoint received.
  EXPECT_EQ(a.requests()[0].header("x-api-key"), "tok-a");
  EXPECT_EQ(b.requests()[0].header("x-api-key"), "key-b");
  // Held in a local so the headers outlive the loop over them.
  const auto b_requests = b.requests();
  for (const auto& [name, value] : b_requests[0].headers)
    EXPECT_EQ(value.find("tok-a"), std::string::npos) << name;
  // A's token must also be gone from the process environment, where a later client or child would
  // pick it up.
  EXPECT_EQ(util::env::get("ANTHROPIC_AUTH_TOKEN"), std::nullopt);
}

// Attempts 0, 1 and 2 go to A, B and C. Each is marked, but only the first two are followed by a
// switch: three marks, two helper runs and five log lines.
TEST_F(Routing, ThreeRateLimitsEndWithTheThirdError) {
  testkit::ScriptedPeer a(rate_limited("limit A")), b(rate_limited("limit B")),
      c(rate_limited("limit C"));
  const std::string tok = "export ANTHROPIC_AUTH_TOKEN=t";
  providers(json::array({{{"name", "A"}, {"env", anthropic_env(a, "A", tok)}},
                         {{"name", "B"}, {"env", anthropic_env(b, "B", tok)}},
                         {{"name", "C"}, {"env", anthropic_env(c, "C", tok)}}}),
            0);
  auto p = AutoRouteProvider::create(false);
  ASSERT_TRUE(p) << p.error().display();
  const std::string got = collect((*p)->stream("", hi_, {}, std::nullopt, std::nullopt));
  // The error must be C's, the last one received, and it must still carry the status.
  EXPECT_NE(got.find("limit C"), std::string::npos) << got;
  EXPECT_NE(got.find("429"), std::string::npos) << got;
  EXPECT_EQ(route_log::drain_log_messages(),
            (std::vector<std::string>{
                "auto-route: A rate-limited, switching...", "auto-route: switched to B",
                "auto-route: B rate-limited, switching...", "auto-route: switched to C",
                "auto-route: C rate-limited, switching..."}));
  EXPECT_EQ(read("runs.txt"), "auto-route vesk --next\nauto-route vesk --next\n");
  EXPECT_EQ(marks(), (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(Routing, FailedReroutingKeepsTheRoute) {
  testkit::ScriptedPeer a(rate_limited("limit A"));
  providers(json::array(
                {{{"name", "A"}, {"env", anthropic_env(a, "A", "export ANTHROPIC_AUTH_TOKEN=t")}}}),
            0);
  auto p = AutoRouteProvider::create(false);
  ASSERT_TRUE(p);
  // Set only after creation, so the first route is built normally and just the rerouting fails.
  testkit::write_file(fixture("mode"), "no_line");
  // The caller sees A's refusal rather than the helper's failure. The log has no "switched to"
  // line, and the provider id is still A.
  EXPECT_NE(collect((*p)->stream("", hi_, {}, std::nullopt, std::nullopt)).find("limit A"),
            std::string::npos);
  EXPECT_EQ(route_log::drain_log_messages(),
            std::vector<std::string>{"auto-route: A rate-limited, switching..."});
  EXPECT_EQ((*p)->effective_provider_id(), "A");
}

TEST_F(Routing, HelperFailures) {
  struct Case {
    const char* mode;
    const char* want;
  };
  for (const Case& c :
       {Case{"fail_stderr", "no provider left"},
        Case{"no_line", "auto-route: could not detect chosen provider from output"}}) {
    testkit::write_file(fixture("mode"), c.mode);
    auto r = selvo::run_auto_route(false);
    ASSERT_FALSE(r) << c.mode;
    EXPECT_EQ(r.error().display(), c.want) << c.mode;
  }
  {
    // HOME is missing only inside this block. Running the helper reports it, while marking has no
    // result to report and must simply leave no trace in marks.txt.
    testkit::ScopedEnv no_home("HOME", nullptr);
    auto r = selvo::run_auto_route(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "auto-route: HOME not set");
    selvo::mark_provider_limited("X");  // quietly nothing
  }
  EXPECT_EQ(read("marks.txt"), "");
}

TEST_F(Routing, TimedOutHelperIsKilledWithItsChildren) {
  testkit::write_file(fixture("mode"), "sleep");
  selvo::set_route_time_limit(milliseconds(1500));
  auto r = selvo::run_auto_route(false);
  ASSERT_FALSE(r);
  // The message counts whole seconds, so 1500 ms is shown as 1s.
  EXPECT_EQ(r.error().display(), "selvo auto-route timed out after 1s");
  const std::string group = read("helper.pid");
  // The recorded pid doubles as the process group to search. An empty one would mean the helper
  // was killed before it started its work, and the search below would prove nothing.
  ASSERT_FALSE(group.empty());
  // The sleeping grandchild is reaped by whoever adopted it; give that a moment.
  std::string left = "?";
  // Up to 200 rounds of 50 ms, about ten seconds, and it leaves early once the group is empty.
  // pgrep fails when it finds nothing, hence the "|| true".
  for (int i = 0; i < 200 && !left.empty(); ++i) {
    left = testkit::run_shell("pgrep -g " + group + " || true");
    if (!left.empty()) std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(left, "");
}

TEST_F(Routing, ProviderNamesReachTheHelperUnchanged) {
  // Names that would break if pasted into Python source or split by lines: both kinds of quote, a
  // backslash, line breaks, control characters, U+0085, which Python counts as a line break, and
  // text that closes a string literal and adds a statement.
  const std::string names[] = {"it's \"quoted\"", "back\\slash",  "two\nlines\r",
                               "ctl\x01\x1b\x7f", "\xc2\x85next", "'); import os #"};
  for (const auto& n : names) selvo::mark_provider_limited(n);
  EXPECT_EQ(marks(), std::vector<std::string>(std::begin(names), std::end(names)));
}

TEST_F(Routing, OllamaDelegates) {
  testkit::ScriptedPeer tags(
      testkit::Reply::whole(200, json{{"models", json::array({{{"name", "llama3:8b"}}})}}.dump()));
  // The base URL ends in a slash on purpose. The model list must still be asked for at
  // /ollama/api/tags, with no doubled slash.
  const std::string base = tags.url("/ollama/");
  auto env_for = [&](const std::string& model) {
    // These lines have no "export" and no quotes, unlike those of `anthropic_env`; both forms have
    // to be read.
    return "ANTHROPIC_BASE_URL=" + base +
           "\nANTHROPIC_AUTH_TOKEN=ollama\nANTHROPIC_MODEL=" + model + "\n";
  };
  providers(json::array({{{"name", "local"}, {"env", env_for("llama3:8b")}}}), 0);
  auto p = env_cache::route_and_build(false);
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->delegate->name(), "ollama");
  EXPECT_EQ(p->delegate->model(), "llama3:8b");
  ASSERT_FALSE(tags.requests().empty());
  EXPECT_EQ(tags.requests().back().path, "/ollama/api/tags");

  // Five candidates whose model no server has: each is rejected and marked.
  json five = json::array();
  // The good provider is sixth, one beyond the five tries, so the call fails with the error of the
  // fifth candidate, gone5, and "good" is never reached.
  for (int i = 1; i <= 5; ++i)
    five.push_back(
        {{"name", "o" + std::to_string(i)}, {"env", env_for("gone" + std::to_string(i))}});
  five.push_back({{"name", "good"}, {"env", env_for("llama3:8b")}});
  providers(five);
  // Without a stored position the helper begins at the head of the list. The earlier call left 0
  // there, which would shift the order of the marks.
  std::filesystem::remove(fixture("pos"));
  auto r = env_cache::route_and_build_live_with_output(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "auto-route: Ollama model missing: gone5");
  EXPECT_EQ(marks(), (std::vector<std::string>{"o1", "o2", "o3", "o4", "o5"}));

  // Four rejections and a good sixth... the fifth try succeeds and the output tells why.
  five.erase(0);
  providers(five);
  std::filesystem::remove(fixture("pos"));
  auto ok = env_cache::route_and_build_live_with_output(false);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->label, "good");
  std::vector<std::string> rejected;
  // The output also holds the helper's own lines, so only the rejections are picked out. With o1
  // erased, o2 to o5 are turned down and "good" is the fifth try.
  for (const auto& l : lines_of(ok->output))
    if (l.starts_with("Rejected ")) rejected.push_back(l);
  EXPECT_EQ(rejected,
            (std::vector<std::string>{"Rejected o2: auto-route: Ollama model missing: gone2",
                                      "Rejected o3: auto-route: Ollama model missing: gone3",
                                      "Rejected o4: auto-route: Ollama model missing: gone4",
                                      "Rejected o5: auto-route: Ollama model missing: gone5"}));
}

TEST_F(Routing, LocalServerListVouchesForAnOllamaModel) {
  testkit::LocalServerPortsLock ports;
  httplib::Server local;
  // Without SO_REUSEPORT, so a busy port is seen as busy.
  local.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // The port is fixed because the provider looks for local servers there. If something else has
  // it, the test can't control the list and is skipped.
  if (!local.bind_to_port("127.0.0.1", 8765)) GTEST_SKIP() << "port 8765 is busy";
  local.Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":[{"id":"served-here"}]})", "application/json");
  });
  // Listening blocks until `stop`, so it gets its own thread, and no route is built before the
  // server reports that it runs.
  std::thread serving([&] { local.listen_after_bind(); });
  while (!local.is_running()) std::this_thread::sleep_for(milliseconds(1));

  // Ollama's own list is empty, so a model can be accepted only because the server on port 8765
  // names it. "served-here" is in that list and "nowhere" is in neither.
  testkit::ScriptedPeer tags(testkit::Reply::whole(200, R"({"models":[]})"));
  for (const char* model : {"served-here", "nowhere"}) {
    testkit::write_file(
        home_.path() / ".vesk/vesk.env",
        "ANTHROPIC_BASE_URL=" + tags.url("/ollama") + "\nANTHROPIC_MODEL=" + model + "\n");
    auto r = env_cache::route_and_build(false);
    if (std::string_view(model) == "served-here") {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->delegate->name(), "ollama");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), "auto-route: Ollama model missing: nowhere");
    }
  }
  // `stop` has to come first: the thread stays in its listening call until then, and the join
  // would wait for ever.
  local.stop();
  serving.join();
}

TEST_F(Routing, DelegateKeyRules) {
  struct Case {
    const char* env;
    const char* want;  // the delegate's endpoint, or the error
  };
  // In order: no base URL means the public Anthropic endpoint; an ANTHROPIC_AUTH_TOKEN that is set
  // but empty still wins over the API key, so no key is found; a missing model is an error; and a
  // trailing slash is dropped from the base URL.
  const Case cases[] = {
      {"ANTHROPIC_MODEL=m\nANTHROPIC_AUTH_TOKEN=t\n", "https://api.anthropic.com"},
      {"ANTHROPIC_MODEL=m\nANTHROPIC_AUTH_TOKEN=\nANTHROPIC_API_KEY=k\nANTHROPIC_BASE_URL=http://"
       "x\n",
       "auto-route: no API key in env (ANTHROPIC_AUTH_TOKEN / ANTHROPIC_API_KEY)"},
      {"ANTHROPIC_AUTH_TOKEN=t\n", "auto-route: no ANTHROPIC_MODEL in env"},
      {"ANTHROPIC_MODEL=m\nANTHROPIC_AUTH_TOKEN=t\nANTHROPIC_BASE_URL=http://x/\n", "http://x"},
  };
  for (const Case& c : cases) {
    testkit::write_file(home_.path() / ".vesk/vesk.env", c.env);
    auto r = env_cache::route_and_build(false);
    // The cast is to a reference, so a delegate of another kind throws and fails the test instead
    // of giving a null pointer.
    const std::string got =
        r ? std::string(dynamic_cast<AnthropicProvider&>(*r->delegate).base_url())
          : r.error().display();
    EXPECT_EQ(got, c.want) << c.env;
  }
  // An empty file counts as no cache at all, so the error is the one for a missing file.
  testkit::write_file(home_.path() / ".vesk/vesk.env", "");
  auto empty = env_cache::route_and_build(false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(),
            "auto-route: no cached Vesk env found at ~/.vesk/vesk.env or legacy path");
  // The path must be free before a link can be made there. The link's target has content, yet
  // `has_env_content` has to say no, because a cache reached through a symlink is not accepted.
  fs::remove(home_.path() / ".vesk/vesk.env");
  testkit::write_file(home_.path() / "real.env", "ANTHROPIC_MODEL=m\n");
  fs::create_symlink(home_.path() / "real.env", home_.path() / ".vesk/vesk.env");
  EXPECT_FALSE(env_cache::has_env_content(home_.path() / ".vesk/vesk.env"));
}

// A status of -1 means the program could not be run or ended without an exit code, so it never
// passes for success.
struct ProgramRun {
  int status = -1;
  std::string out, err;
};

// The built program answering one prompt through automatic routing, with the test's HOME.
ProgramRun run_vesk(const fs::path& home, std::vector<std::string> args) {
  rt::Command cmd;
  cmd.argv = {(fs::path(QETA_BINARY_DIR) / "vesk").string()};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.cwd = home;
  cmd.env = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};
  // An empty value takes the variable out of the child's environment, so the route can come only
  // from the files under the test's HOME.
  for (const char* v : kRouteVars) cmd.env.emplace_back(v, std::nullopt);
  cmd.timeout = std::chrono::seconds(120);
  auto r = rt::run(cmd);
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  return {r->status.code.value_or(-1), r->out, r->err};
}

TEST_F(Routing, ProgramAnswersThroughTheRoute) {
  testkit::ScriptedPeer a(testkit::Reply::sse(testkit::anthropic_sse::text_round("from A")));
  testkit::ScriptedPeer b(testkit::Reply::sse(testkit::anthropic_sse::text_round("from B")));
  const json list = json::array(
      {{{"name", "A"}, {"env", anthropic_env(a, "A", "export ANTHROPIC_AUTH_TOKEN=tok-a")}},
       {{"name", "B"}, {"env", anthropic_env(b, "B", "export ANTHROPIC_API_KEY=key-b")}}});
  providers(list, 0);
  auto r = run_vesk(home_.path(), {"-p", "auto-route", "--json", "--prompt", "hi"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("from A"), std::string::npos) << r.out;
  // The first run was served from the cache and left it naming A, which is why the second run
  // below meets A again.
  EXPECT_EQ(read("runs.txt"), "");

  // A is limited now: the same run goes on at B, with B's key only.
  a.set_reply(rate_limited("slow down A"));
  r = run_vesk(home_.path(), {"--auto-route", "--json", "--prompt", "hi"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("from B"), std::string::npos) << r.out;
  // Outside the TUI the route messages go to stderr as they happen, so the child's stderr is
  // checked here instead of the drained list.
  EXPECT_NE(r.err.find("auto-route: A rate-limited, switching...\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("auto-route: switched to B\n"), std::string::npos) << r.err;
  EXPECT_EQ(marks(), std::vector<std::string>{"A"});
  // The engine may nudge the model on for more rounds; every request B sees has B's key only.
  const auto seen = b.requests();
  ASSERT_FALSE(seen.empty());
  for (const auto& q : seen) {
    EXPECT_EQ(q.header("x-api-key"), "key-b");
    for (const auto& [name, value] : q.headers)
      EXPECT_EQ(value.find("tok-a"), std::string::npos) << name;
  }
}

TEST_F(Routing, ProgramReportsTheLastRateLimit) {
  testkit::ScriptedPeer a(rate_limited("limit A")), b(rate_limited("limit B")),
      c(rate_limited("limit C"));
  const std::string tok = "export ANTHROPIC_AUTH_TOKEN=t";
  providers(json::array({{{"name", "A"}, {"env", anthropic_env(a, "A", tok)}},
                         {{"name", "B"}, {"env", anthropic_env(b, "B", tok)}},
                         {{"name", "C"}, {"env", anthropic_env(c, "C", tok)}}}),
            0);
  const auto r = run_vesk(home_.path(), {"-p", "auto-route", "--json", "--prompt", "hi"});
  // Counts occurrences in stderr, moving on one character after each hit.
  const auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (auto at = r.err.find(what); at != std::string::npos; at = r.err.find(what, at + 1)) ++n;
    return n;
  };
  // Exact counts: three refusals and two switches. More would mean that the engine had repeated
  // the whole failover after the last error.
  EXPECT_EQ(count("rate-limited, switching..."), 3u) << r.err;
  EXPECT_EQ(count("auto-route: switched to "), 2u) << r.err;
  EXPECT_EQ(read("runs.txt"), "auto-route vesk --next\nauto-route vesk --next\n");
  EXPECT_NE((r.out + r.err).find("limit C"), std::string::npos) << r.out << r.err;
  // Only the last refusal is reported; A's message must appear in neither stream.
  EXPECT_EQ((r.out + r.err).find("limit A"), std::string::npos);
}

// Failover rewrites the environment on one thread while others read it and start children.
TEST_F(Routing, FailoverBesideEnvironmentReaders) {
  testkit::ScriptedPeer a(testkit::Reply::sse(testkit::anthropic_sse::text_round("x")));
  json list = json::array();
  // Neighbours use different key variables: even entries set the token, odd ones the API key. Each
  // step to the next entry therefore has to add one variable and remove the other while the
  // readers run.
  for (int i = 0; i < 400; ++i)
    list.push_back({{"name", "p" + std::to_string(i)},
                    {"env", anthropic_env(a, "m" + std::to_string(i),
                                          i % 2 ? "export ANTHROPIC_API_KEY=k"
                                                : "export ANTHROPIC_AUTH_TOKEN=t")}});
  providers(list, 0);
  auto p = AutoRouteProvider::create(false);
  ASSERT_TRUE(p) << p.error().display();
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0}, children{0}, switches{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    // `on_rate_limit` is called directly and does not examine the error, so no request is needed
    // to cause a switch.
    const Error limited = Error::provider("API 429 Too Many Requests: {}");
    while (!stop) {
      // Attempt 0 is never the last one, so each call goes on to reroute. The variable set and the
      // one removed are 32 apart in a ring of 64: at 40 switches, 40 is set and 8 is removed.
      if ((*p)->on_rate_limit(0, limited)) ++switches;
      // New names make the environment grow and move, as a vendor's extra variables would.
      util::env::set("VESK_STRESS_" + std::to_string(switches % 64), "v");
      util::env::unset("VESK_STRESS_" + std::to_string((switches + 32) % 64));
    }
  });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      while (!stop) {
        // Whichever way `model` answers, from the delegate, the environment or the fixed fallback,
        // the name is not empty.
        EXPECT_FALSE((*p)->model().empty());
        (void)(*p)->effective_provider_id();
        (void)util::env::get("ANTHROPIC_BASE_URL");
        ++reads;
      }
    });
  // Starting a child hands it the environment, so this thread reads the whole block while the
  // first one is changing it.
  threads.emplace_back([&] {
    while (!stop) {
      rt::Command cmd;
      cmd.argv = {"true"};
      if (rt::run(cmd)) ++children;
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(10));
  // The threads use this function's locals by reference, so they are told to stop and joined
  // before any of those go away.
  stop = true;
  for (auto& t : threads) t.join();
  // Each kind of work must have happened at least once; a run in which one side stood still would
  // show nothing about them together.
  EXPECT_GT(switches.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_GT(children.load(), 0);
  (void)route_log::drain_log_messages();
}

}  // namespace
}  // namespace vesk::provider::auto_route
