// web_fetch against loopback servers, through the test resolver and address policy: one server
// stands for a public host (127.0.0.2), another for a private one (127.0.0.3) on the same port.
// The table covers reduction, statuses, content types, redirects, hop limits and the body cap;
// the rebinding cases show that the private server never receives a request.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "testkit/temp_home.h"
#include "vesk/tool/web_fetch/web_fetch.h"
#include "vesk/util/http/loopback_server_testing.h"

namespace vesk::tool::web_fetch {
namespace {
using http::testing::LoopbackServer;
using nlohmann::json;
using sandbox::egress::SocketAddress;
using sandbox::egress::ip::IpAddress;
using sandbox::egress::resolve::Net;

constexpr const char* kPublic = "127.0.0.2";
constexpr const char* kPrivate = "127.0.0.3";

// Both servers run this handler. Absolute Locations carry the port the request came in on, because
// a redirect is followed only when the effective ports match.
void site(const httplib::Request& req, httplib::Response& res) {
  const std::string& p = req.path;
  const std::string port = std::to_string(req.local_port);
  auto redirect = [&](int status, std::string location) {
    res.status = status;
    res.set_header("Location", location);
  };
  if (p == "/page.html") {
    // Comes out as the 18 bytes "Hello World & more": style and script vanish, the remaining tags
    // become spaces that collapse, and the reference is decoded.
    res.set_content(
        "<html><head><style>p{}</style></head><body><p>Hello</p>"
        "<script>x()</script><p>World &amp; more</p></body></html>",
        "text/html; charset=utf-8");
  } else if (p == "/missing") {
    res.status = 404;
    res.set_content("<h1>Not here</h1>", "text/html");
  } else if (p == "/no-type") {
    // Setting the body directly leaves out the Content-Type header; the empty type is accepted and
    // the markup is returned as it is.
    res.body = "<b>raw</b>";
  } else if (p == "/caps") {
    // The allowed-type check accepts the capitals, but the search for "text/html" is
    // case-sensitive, so the tags stay in the output.
    res.set_content("<b>kept</b>", "Text/HTML; charset=UTF-8");
  } else if (p == "/binary") {
    res.set_content("\x01\x02", "application/octet-stream");
  } else if (p == "/same") {
    redirect(302, "http://site.test:" + port + "/page.html");
  } else if (p == "/to-www") {
    redirect(301, "http://www.site.test:" + port + "/page.html");
  } else if (p == "/to-bare") {
    redirect(301, "http://site.test:" + port + "/page.html");
  } else if (p == "/to-https") {
    redirect(302, "https://site.test:" + port + "/page.html");
  } else if (p == "/to-other") {
    redirect(307, "http://other.test:" + port + "/x");
  } else if (p == "/relative") {
    // Joins to /page.html at the root, since the request path has a single segment. httplib keeps
    // the query out of req.path, so the branch for /page.html still matches.
    redirect(303, "page.html?from=rel");
  } else if (p == "/no-location") {
    res.status = 302;
  } else if (p == "/bad-location") {
    // The two bytes of the accented letter lie above 126, so the header counts as missing.
    redirect(302, "/caf\xc3\xa9");
  } else if (p.starts_with("/chain/")) {
    // /chain/N sends N redirects before it answers "end": /chain/10 takes eleven requests and is
    // the longest chain that still succeeds.
    const int n = std::stoi(p.substr(7));
    if (n == 0) {
      res.set_content("end", "text/plain");
    } else {
      redirect(302, "/chain/" + std::to_string(n - 1));
    }
  } else if (p == "/cap-exact" || p == "/cap-over") {
    // The pair sits on either side of the limit: a body of kBodyCap bytes is kept whole, while one
    // more byte sets over_ and loses the entire response.
    const std::size_t n = kBodyCap + (p == "/cap-over" ? 1 : 0);
    res.set_content(std::string(n, 'a'), "text/plain");
  } else {
    res.status = 404;
    res.set_content("?", "text/plain");
  }
}

// Names resolve to chosen loopback addresses; a name with several answers gives them in turn
// and then keeps the last. Only 127.0.0.2 counts as public.
struct TestNet {
  std::mutex mu;
  std::map<std::string, std::vector<const char*>> answers;
  // These counts run on from one fetch to the next within a test, which the rebinding case needs.
  std::map<std::string, int> lookups;
  Net net() {
    return Net{
        [this](const std::string& host,
               std::uint16_t port) -> std::expected<std::vector<SocketAddress>, std::string> {
          std::lock_guard lock(mu);
          auto it = answers.find(host);
          if (it == answers.end()) return std::unexpected(std::string("unknown name"));
          // With two answers, lookup 0 gives the first, and lookup 1 and later ones give the
          // second. A list must hold at least one entry, or size() - 1 would wrap around.
          const int n = lookups[host]++;
          const auto& list = it->second;
          const char* a = list[std::min<std::size_t>(n, list.size() - 1)];
          return std::vector<SocketAddress>{{*IpAddress::parse(a), port}};
        },
        [](const IpAddress& ip) { return ip == *IpAddress::parse(kPublic); }};
  }
};

class WebFetchLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pub_.ok());
    ASSERT_TRUE(priv_.ok()) << "cannot bind " << kPrivate << ":" << pub_.port();
    for (const char* name : {"site.test", "www.site.test", "other.test"}) {
      names_.answers[name] = {kPublic};
    }
  }
  std::string url(std::string_view host, std::string_view path) const {
    return "http://" + std::string(host) + ":" + std::to_string(pub_.port()) + std::string(path);
  }
  // Without a prompt the key is left out of the input, which differs from passing an empty one.
  // The Net is made anew each time, but its counts live in names_.
  ToolOutput fetch(const std::string& u, std::optional<std::string> prompt = std::nullopt) {
    json input{{"url", u}};
    if (prompt) input["prompt"] = *prompt;
    return call_body(input, names_.net());
  }

  // The sandbox policy is read from this home, so a test can write its own sandbox.toml without
  // touching the user's.
  testkit::TempHome home_;
  // Must come before priv_: members are initialised in the order of declaration, and priv_ takes
  // its port from pub_.
  LoopbackServer pub_{kPublic, site};
  LoopbackServer priv_{kPrivate, site, pub_.port()};
  TestNet names_;
};

// The rows share one fixture, so the checks after the loop cover the requests of the whole table.
// A redirect that is only reported is expected as an ok result, a chain that is too long as an
// error.
TEST_F(WebFetchLoopback, Table) {
  const std::string port = std::to_string(pub_.port());
  struct Case {
    const char* name;
    std::string url;
    ToolOutput want;
  } cases[] = {
      {"html reduced", url("site.test", "/page.html"),
       ToolOutput::ok("Received 18 bytes (200)\nHello World & more")},
      {"404 is an ordinary result", url("site.test", "/missing"),
       ToolOutput::ok("Received 8 bytes (404)\nNot here")},
      {"no content type is plain text", url("site.test", "/no-type"),
       ToolOutput::ok("Received 10 bytes (200)\n<b>raw</b>")},
      {"Text/HTML passes but is not reduced", url("site.test", "/caps"),
       ToolOutput::ok("Received 11 bytes (200)\n<b>kept</b>")},
      {"octet-stream refused", url("site.test", "/binary"),
       ToolOutput::err("web_fetch rejected non-text Content-Type: 'application/octet-stream'")},
      {"same-host redirect followed", url("site.test", "/same"),
       ToolOutput::ok("Received 18 bytes (200)\nHello World & more")},
      {"www twin followed", url("site.test", "/to-www"),
       ToolOutput::ok("Received 18 bytes (200)\nHello World & more")},
      {"www twin back followed", url("www.site.test", "/to-bare"),
       ToolOutput::ok("Received 18 bytes (200)\nHello World & more")},
      {"relative Location joined", url("site.test", "/relative"),
       ToolOutput::ok("Received 18 bytes (200)\nHello World & more")},
      {"http to https reported", url("site.test", "/to-https"),
       ToolOutput::ok("REDIRECT DETECTED: The URL redirects to a different host.\n\n"
                      "Original URL: " +
                      url("site.test", "/to-https") + "\nRedirect URL: https://site.test:" + port +
                      "/page.html\nStatus: 302\n\nPlease use web_fetch again with url: "
                      "\"https://site.test:" +
                      port + "/page.html\"")},
      {"ten redirects followed", url("site.test", "/chain/10"),
       ToolOutput::ok("Received 3 bytes (200)\nend")},
      {"eleventh redirect refused", url("site.test", "/chain/11"),
       ToolOutput::err("too many redirects")},
      {"3xx without Location", url("site.test", "/no-location"),
       ToolOutput::err("redirect without Location header")},
      {"Location with bytes above 126", url("site.test", "/bad-location"),
       ToolOutput::err("redirect without Location header")},
      {"body of exactly the cap", url("site.test", "/cap-exact"),
       ToolOutput::ok("Received 8388608 bytes (200)\n" + std::string(kBodyCap, 'a'))},
      {"one byte more aborted", url("site.test", "/cap-over"),
       ToolOutput::err("web_fetch aborted: response exceeds 8388608-byte cap")},
      {"unknown name", url("nowhere.test", "/"),
       ToolOutput::err("egress blocked: cannot resolve 'nowhere.test': unknown name")},
  };
  for (const Case& c : cases) {
    ToolOutput got = fetch(c.url);
    EXPECT_EQ(got.is_error, c.want.is_error) << c.name << ": " << got.content.substr(0, 300);
    // The cap-sized body is compared without EXPECT_EQ, which on a mismatch would print strings of
    // some 8 MiB.
    if (got.content.size() > 1000) {
      EXPECT_TRUE(got.content == c.want.content) << c.name << ": " << got.content.size();
    } else {
      EXPECT_EQ(got.content, c.want.content) << c.name;
    }
  }
  // Every request went to the public server, with the name the URL gave.
  EXPECT_EQ(priv_.count(), 0u);
  // Shows that the Host header carries the name and not the pinned address.
  bool saw_www = false;
  for (const auto& s : pub_.seen()) saw_www |= s.host == "www.site.test:" + port;
  EXPECT_TRUE(saw_www);
}

TEST_F(WebFetchLoopback, CrossHostRedirectReportWithPrompt) {
  const std::string port = std::to_string(pub_.port());
  const std::string report =
      "REDIRECT DETECTED: The URL redirects to a different host.\n\nOriginal URL: " +
      url("site.test", "/to-other") + "\nRedirect URL: http://other.test:" + port +
      "/x\nStatus: 307\n\nPlease use web_fetch again with url: \"http://other.test:" + port +
      "/x\"";
  EXPECT_EQ(fetch(url("site.test", "/to-other"), "find \"x\""),
            ToolOutput::ok(report + "\n- prompt: \"find \"x\"\""));
  EXPECT_EQ(fetch(url("site.test", "/to-other"), ""), ToolOutput::ok(report));
  // A prompt that is not a string is ignored rather than refused, so the report is the same as
  // without one.
  json numeric{{"url", url("site.test", "/to-other")}, {"prompt", 7}};
  EXPECT_EQ(call_body(numeric, names_.net()), ToolOutput::ok(report));
}

// A name that answers a public address first and a private one next: the private server gets
// nothing, on the first hop or on a "www." hop, and the client never looks a name up itself
// (the system resolver knows none of these names).
TEST_F(WebFetchLoopback, RebindingNeverReachesThePrivateServer) {
  // The check in call_body uses up the public answer, so guard_hop on hop 0 gets the private one
  // and refuses before a request is sent.
  names_.answers["rebind.test"] = {kPublic, kPrivate};
  auto first = fetch(url("rebind.test", "/page.html"));
  EXPECT_EQ(first, ToolOutput::err("egress blocked: 'rebind.test' resolves to non-public IP " +
                                   std::string(kPrivate) + " (SSRF/rebinding guard)"));

  names_.answers["site.test"] = {kPublic};
  // This name is looked up only when the redirect reaches it, once per fetch: the first fetch gets
  // the public answer, the second the private one.
  names_.answers["www.site.test"] = {kPublic, kPrivate};
  // Lookups of site.test: the first check and the first hop; www.site.test: its hop.
  EXPECT_EQ(fetch(url("site.test", "/to-www")),
            ToolOutput::ok("Received 18 bytes (200)\nHello World & more"));
  EXPECT_EQ(fetch(url("site.test", "/to-www")),
            ToolOutput::err("egress blocked: 'www.site.test' resolves to non-public IP " +
                            std::string(kPrivate) + " (SSRF/rebinding guard)"));
  EXPECT_EQ(priv_.count(), 0u);
  // The public server saw the first call's two hops and the second call's first hop, none of
  // the refused "www." hop.
  std::size_t www = 0;
  for (const auto& s : pub_.seen()) www += s.host.starts_with("www.site.test:");
  EXPECT_EQ(www, 1u);
}

// The turn's stop request ends a call that waits on a silent server.
TEST(WebFetchStop, StopRequestEndsTheCall) {
  testkit::TempHome home;
  // The mutex, the condition and the flag are declared before the server, as its handler uses them
  // and locals are destroyed in reverse order.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  LoopbackServer silent(kPublic, [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    // The predicate holds the wait through spurious wake-ups and lets it return at once if
    // released was set first.
    cv.wait(lock, [&] { return released; });
    res.set_content("late", "text/plain");
  });
  ASSERT_TRUE(silent.ok());
  TestNet names;
  names.answers["slow.test"] = {kPublic};
  std::stop_source stop;
  // Waits until the server has counted the request, so the stop hits a call in progress and not
  // one that has yet to connect.
  std::thread stopper([&] {
    while (silent.count() == 0) std::this_thread::yield();
    stop.request_stop();
  });
  auto out = call_body({{"url", "http://slow.test:" + std::to_string(silent.port()) + "/"}},
                       names.net(), stop.get_token());
  stopper.join();
  {
    // Set only after call_body has returned, so the late answer cannot be what ended the call; the
    // handler needs it to finish.
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  EXPECT_EQ(out, ToolOutput::err("fetch failed: request cancelled"));
}

TEST_F(WebFetchLoopback, RedirectToAHostOutsideTheSandboxListIsRefused) {
  testkit::write_file(home_.path() / ".vesk" / "sandbox.toml",
                      "network_allow = [{host = \"www.site.test\"}]\n");
  const std::size_t before = pub_.count();
  EXPECT_EQ(fetch(url("www.site.test", "/to-bare")),
            ToolOutput::err("network access denied for host 'site.test' (sandbox policy)"));
  EXPECT_EQ(pub_.count(), before + 1);
  // A sandbox file that does not read refuses the first hop.
  testkit::write_file(home_.path() / ".vesk" / "sandbox.toml", "network_allow = [\n");
  // The rewritten file takes effect on the next call in the same process. The host still resolves,
  // so the refusal comes from guard_hop and not from the first lookup.
  auto broken = fetch(url("www.site.test", "/page.html"));
  EXPECT_TRUE(broken.is_error);
  EXPECT_TRUE(broken.content.starts_with("sandbox policy ")) << broken.content;
  EXPECT_EQ(pub_.count(), before + 1);
}

}  // namespace
}  // namespace vesk::tool::web_fetch
