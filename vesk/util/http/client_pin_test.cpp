// Pinned requests against servers on two loopback addresses: a name goes to the address it is
// pinned to and nowhere else, what is sent matches the curl program's request with the same
// pin, proxies named by the environment are not used, and the redirect switch.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "testkit/ports.h"
#include "testkit/scoped_env.h"
#include "vesk/util/http/client.h"
#include "vesk/util/http/loopback_server_testing.h"
#include "vesk/util/http/url.h"

namespace vesk::http {
namespace {

using testing::LoopbackServer;

// Checks where a request really goes by running small servers on separate 127.0.0.x addresses and
// reading back what each one answered, saw and counted. `answer` gives a server a fixed text,
// `client` builds a client from options, and `pinned_get` fetches a URL with a pin attached, so
// the body tells which server was reached. The request counts show that refused requests reached
// no server. The last test opens no connection: it covers the URL helpers for parsing, joining,
// default ports and form encoding.
LoopbackServer::Handler answer(std::string text) {
  return [text](const httplib::Request&, httplib::Response& res) {
    res.set_content(text, "text/plain");
  };
}

Client client(ClientOptions o = {}) {
  auto c = Client::create(std::move(o));
  EXPECT_TRUE(c) << c.error().display();
  return *c;
}

// Leaves the method at its default, GET. Host and port are passed apart from the URL so that a
// test can make the pin and the URL disagree.
Result<Response> pinned_get(const Client& c, const std::string& url, const std::string& host,
                            int port, std::vector<std::string> addresses) {
  Request r;
  r.url = url;
  r.pin = Pin{host, std::uint16_t(port), std::move(addresses)};
  return c.fetch(r);
}

TEST(PinnedRequest, GoesToThePinnedAddressOnly) {
  LoopbackServer a("127.0.0.2", answer("from a"));
  ASSERT_TRUE(a.ok());
  // Server b takes the port that a was given, so one URL fits both servers and the pinned address
  // alone decides which of them answers.
  LoopbackServer b("127.0.0.3", answer("from b"), a.port());
  ASSERT_TRUE(b.ok());
  const int port = a.port();
  // The top-level name .test is reserved and has no public DNS entries, so an answer has to come
  // from the pin.
  const std::string url = "http://pinned.test:" + std::to_string(port) + "/x?q=1";
  Client c = client();

  auto to_a = pinned_get(c, url, "pinned.test", port, {"127.0.0.2"});
  ASSERT_TRUE(to_a) << to_a.error().display();
  EXPECT_EQ(to_a->body, "from a");
  auto to_b = pinned_get(c, url, "pinned.test", port, {"127.0.0.3"});
  ASSERT_TRUE(to_b) << to_b.error().display();
  EXPECT_EQ(to_b->body, "from b");
  ASSERT_EQ(a.count(), 1u);
  EXPECT_EQ(a.seen()[0].host, "pinned.test:" + std::to_string(port));
  EXPECT_EQ(a.seen()[0].path, "/x");
  EXPECT_EQ(a.seen()[0].query, "q=1");

  // A pin for another host or port is refused before anything is sent.
  auto other = pinned_get(c, url, "other.test", port, {"127.0.0.2"});
  // The address is a valid one for server a, so the refusal comes from the mismatch of names
  // alone; the next check does the same with the port.
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().display().find("is not pinned to other.test"), std::string::npos);
  EXPECT_FALSE(pinned_get(c, url, "pinned.test", port + 1, {"127.0.0.2"}));
  // A literal is never looked up, and the socket check holds it to its vetted address.
  auto literal = pinned_get(c, "http://127.0.0.3:" + std::to_string(port) + "/", "127.0.0.3", port,
                            {"127.0.0.2"});
  // The URL names b's address but the pin lists a's, and a answers: the pin's address wins even
  // over a literal in the URL.
  ASSERT_TRUE(literal) << literal.error().display();
  EXPECT_EQ(literal->body, "from a");
  auto v6 =
      pinned_get(c, "http://[::1]:" + std::to_string(port) + "/", "[::1]", port, {"127.0.0.2"});
  // Unlike the IPv4 literal above, ::1 is not swapped for the pinned IPv4 address; the call fails
  // and the message names both the address and the host.
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().display(), "http: refused to connect to ::1: not a vetted address of [::1]");
  // Server a got the first request and the IPv4 literal, b got one request, and the three refused
  // calls added nothing.
  EXPECT_EQ(a.count(), 2u);
  EXPECT_EQ(b.count(), 1u);
}

// The curl program with the same pin (--resolve) sends the same request line and Host.
TEST(PinnedRequest, SendsWhatCurlSendsWithTheSamePin) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl program";
  LoopbackServer s("127.0.0.4", answer("ok"));
  ASSERT_TRUE(s.ok());
  const std::string port = std::to_string(s.port());
  const std::string url = "http://Mixed.Case.test:" + port + "/a/b?x=1&y=%20";
  // --noproxy '*' keeps a proxy in the environment from taking curl's request, and the quotes
  // around the URL keep the shell from reading & as its own operator.
  const std::string cmd = "curl -s -o /dev/null --noproxy '*' --resolve mixed.case.test:" + port +
                          ":127.0.0.4 '" + url + "'";
  // curl has to run first: below, seen[0] is its request and seen[1] is ours.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto parsed = Url::parse(url);
  ASSERT_TRUE(parsed);
  // Url::parse puts the host in lower case, so the request and its pin both use mixed.case.test.
  auto ours = pinned_get(client(), parsed->text(), parsed->host(), s.port(), {"127.0.0.4"});
  ASSERT_TRUE(ours) << ours.error().display();
  auto seen = s.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, seen[0].method);
  EXPECT_EQ(seen[1].path, seen[0].path);
  EXPECT_EQ(seen[1].query, seen[0].query);
  EXPECT_EQ(seen[1].host, "mixed.case.test:" + port);
  // Only the lengths are compared, since curl's Host may differ from ours in letter case.
  EXPECT_EQ(seen[0].host.size(), seen[1].host.size());
}

TEST(PinnedRequest, EnvironmentProxyIsNotUsedWhenSwitchedOffOrPinned) {
  LoopbackServer s("127.0.0.5", answer("direct"));
  ASSERT_TRUE(s.ok());
  // A proxy on a port that refuses connections makes every proxied request fail, so success proves
  // a direct connection.
  testkit::RefusedPort dead;
  const std::string proxy = "http://127.0.0.1:" + dead.str();
  testkit::ScopedEnv p1("http_proxy", proxy.c_str());
  testkit::ScopedEnv p2("HTTP_PROXY", proxy.c_str());
  testkit::ScopedEnv p3("ALL_PROXY", proxy.c_str());
  testkit::ScopedEnv p4("no_proxy", nullptr);
  testkit::ScopedEnv p5("NO_PROXY", nullptr);
  const std::string url = "http://127.0.0.5:" + std::to_string(s.port()) + "/";
  // The existing behaviour stays: by default the environment's proxy is used.
  EXPECT_FALSE(client().fetch(Request{"GET", url, {}, {}}));
  ClientOptions direct;
  direct.proxy_from_environment = false;
  auto r = client(direct).fetch(Request{"GET", url, {}, {}});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->body, "direct");
  // This client keeps the default proxy_from_environment = true, so it is the pin that bypasses
  // the proxy.
  auto pinned = pinned_get(client(), url, "127.0.0.5", s.port(), {"127.0.0.5"});
  ASSERT_TRUE(pinned) << pinned.error().display();
}

TEST(RedirectSwitch, OffByDefaultAndFollowsWhenOn) {
  LoopbackServer s("127.0.0.6", [](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/from") {
      res.status = 302;
      // The target is relative, so following it leads back to this server, to the branch that
      // answers "arrived".
      res.set_header("Location", "/to");
    } else {
      res.set_content("arrived", "text/plain");
    }
  });
  ASSERT_TRUE(s.ok());
  const std::string url = "http://127.0.0.6:" + std::to_string(s.port()) + "/from";
  auto plain = client().fetch(Request{"GET", url, {}, {}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->head.status, 302);
  ClientOptions follow;
  follow.follow_redirects = true;
  auto followed = client(follow).fetch(Request{"GET", url, {}, {}});
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->head.status, 200);
  EXPECT_EQ(followed->body, "arrived");
  // A pinned request never follows: the next host has not been vetted.
  Request r;
  r.url = url;
  r.pin = Pin{"127.0.0.6", std::uint16_t(s.port()), {"127.0.0.6"}};
  auto pinned = client(follow).fetch(r);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->head.status, 302);
}

TEST(Protocols, OnlyHttpAndHttps) {
  LoopbackServer s("127.0.0.6", answer("x"));
  ASSERT_TRUE(s.ok());
  // The port belongs to a live HTTP server, so the zero count at the end shows that the scheme was
  // refused before a request was sent.
  for (const char* scheme : {"ftp", "gopher", "dict", "smb"}) {
    const std::string url = std::string(scheme) + "://127.0.0.6:" + std::to_string(s.port()) + "/";
    auto r = client().fetch(Request{"GET", url, {}, {}});
    ASSERT_FALSE(r) << scheme;
    EXPECT_NE(r.error().message().find("not supported"), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(s.count(), 0u);
}

TEST(Url, PartsJoiningAndDefaultPorts) {
  auto u = Url::parse("HTTP://User:Pw@WWW.Example.COM/Path/a?q=1#f");
  ASSERT_TRUE(u) << u.error().display();
  EXPECT_EQ(u->scheme(), "http");
  EXPECT_EQ(u->host(), "www.example.com");
  EXPECT_EQ(u->path(), "/Path/a");
  EXPECT_TRUE(u->has_user());
  EXPECT_TRUE(u->has_password());
  EXPECT_EQ(u->explicit_port(), std::nullopt);
  EXPECT_EQ(u->effective_port(), 80);
  EXPECT_EQ(u->text().find("WWW"), std::string::npos) << u->text();

  // Each row resolves `ref` against `base`. From /a/b the directory is /a/, so "c?x=1" gives
  // /a/c?x=1 and "../c" climbs to /c. "//o.test/z" keeps the base's scheme but not its port 8080.
  struct Join {
    const char* base;
    const char* ref;
    const char* want;
  } joins[] = {
      {"http://h.test/a/b", "/c", "http://h.test/c"},
      {"http://h.test/a/b", "c?x=1", "http://h.test/a/c?x=1"},
      {"http://h.test/a/b", "../c", "http://h.test/c"},
      {"http://h.test:8080/a", "https://o.test/z", "https://o.test/z"},
      {"http://h.test:8080/a", "//o.test/z", "http://o.test/z"},
  };
  for (const Join& j : joins) {
    auto r = Url::parse(j.base)->join(j.ref);
    ASSERT_TRUE(r) << j.ref << ": " << r.error().display();
    EXPECT_EQ(r->text(), j.want) << j.ref;
  }
  EXPECT_EQ(Url::parse("https://h.test/")->effective_port(), 443);
  EXPECT_EQ(Url::parse("wss://h.test/")->effective_port(), 443);
  EXPECT_EQ(Url::parse("ws://h.test/")->effective_port(), 80);
  // A scheme without a known default port, such as gopher here, gives nullopt rather than a guess;
  // an explicit port wins over the default.
  EXPECT_EQ(Url::parse("ftp://h.test/")->effective_port(), 21);
  EXPECT_EQ(Url::parse("gopher://h.test/")->effective_port(), std::nullopt);
  EXPECT_EQ(Url::parse("http://h.test:81/")->effective_port(), 81);
  EXPECT_EQ(Url::parse("http://[::1]:9/")->host(), "[::1]");
  EXPECT_FALSE(Url::parse("not a url"));
  EXPECT_FALSE(Url::parse("/relative/only"));

  // A space becomes +, and é becomes two escapes because it is two bytes in UTF-8. The characters
  // * - . _ stay as they are, while ~ is escaped.
  EXPECT_EQ(form_encode("a b&c=d/é*-._~"), "a+b%26c%3Dd%2F%C3%A9*-._%7E");
  // The value is encoded before it is passed in: the parameter's own = must stay bare. It is
  // joined with & because the URL already has a query.
  auto q = Url::parse("http://h.test/s?fixed=1")->with_query_param("q=" + form_encode("x y"));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->text(), "http://h.test/s?fixed=1&q=x+y");
  // The fragment goes together with the query.
  EXPECT_EQ(without_query("http://h.test/s?key=secret#f"), "http://h.test/s");
}

}  // namespace
}  // namespace vesk::http
