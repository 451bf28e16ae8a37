// web_fetch's answers to the tool interface, its permission check over the sandbox list and
// the preapproved hosts, the host list file, the redirect rule and the body cap.
#include "vesk/tool/web_fetch/web_fetch.h"

#include <gtest/gtest.h>

#include "testkit/temp_home.h"
#include "vesk/tool/registry.h"
#include "vesk/tool/web_fetch/hosts.h"

namespace vesk::tool::web_fetch {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Checks the parts of web_fetch that can be tested without a remote server, from the interface
// answers down to the body cap. Most tests walk a table of inputs and expected answers, and print
// the failing input. Tests that read configuration create a TempHome first and write the files
// under its .vesk directory, so the order of writes and checks within a test decides which policy
// is in force. The remaining ones call the functions directly on literals.
TEST(WebFetchTool, InterfaceAnswers) {
  auto tool = factory();
  EXPECT_EQ(tool->name(), "web_fetch");
  EXPECT_EQ(tool->description(),
            "HTTP GET fetch. Same-host/www redirects auto-follow; cross-host redirects need a new "
            "call.");
  EXPECT_TRUE(tool->aliases().empty());
  EXPECT_EQ(tool->search_hint(), "fetch web page or documentation URL");
  EXPECT_FALSE(tool->redundant_with_native_vision());
  EXPECT_TRUE(tool->implemented());
  // Compared as JSON values, so the order of members and the spacing of this text do not matter.
  EXPECT_EQ(tool->input_schema(), json::parse(R"({"type":"object","properties":{
              "url":{"type":"string","description":"URL to fetch."},
              "prompt":{"type":"string","description":"Context (echoed on cross-host redirect)."}},
              "required":["url"]})"));
  EXPECT_EQ(tool->output_schema(), std::nullopt);
  EXPECT_TRUE(tool->is_concurrency_safe());
  EXPECT_FALSE(tool->should_defer());
  EXPECT_FALSE(tool->requires_user_interaction());
  // A url of the wrong type passes here; check_permissions and call_body are the ones that turn it
  // down, as the tests below show.
  EXPECT_EQ(tool->validate_input(json{{"url", 3}}), ValidationResult::valid());
  Registry registry;
  // Nothing in the test registers the tool: the entry comes from the static registration object in
  // impl_tool.cpp.
  EXPECT_NE(registry.find_exact("web_fetch"), nullptr);
}

TEST(WebFetchTool, MissingUrlIsTheInputError) {
  // The system's resolver will do, because no case here gets as far as looking up a name: the
  // inputs are malformed, have no host or carry a literal address.
  const auto& net = sandbox::egress::resolve::Net::system();
  EXPECT_EQ(call_body(json::object(), net),
            ToolOutput::err("tool error [input]: missing field 'url'"));
  // A url that is present but not a string gets the same text as a missing one.
  EXPECT_EQ(call_body(json{{"url", 1}}, net),
            ToolOutput::err("tool error [input]: missing field 'url'"));
  auto bad = call_body(json{{"url", "no scheme"}}, net);
  EXPECT_TRUE(bad.is_error);
  EXPECT_TRUE(bad.content.starts_with("invalid URL: ")) << bad.content;
  // A URL without a host, and a private literal: refused by the egress guard before any
  // connection.
  EXPECT_EQ(call_body(json{{"url", "file:///etc/passwd"}}, net),
            ToolOutput::err("egress blocked: empty host"));
  EXPECT_EQ(call_body(json{{"url", "http://10.0.0.1/"}}, net),
            ToolOutput::err("egress blocked: '10.0.0.1' resolves to non-public IP 10.0.0.1 "
                            "(SSRF/rebinding guard)"));
}

TEST(WebFetchPermissions, SandboxListThenPreapprovedHostsThenAsk) {
  testkit::TempHome home;
  const fs::path sandbox = home.path() / ".vesk" / "sandbox.toml";
  // Three kinds of entry: a whole host, a host limited to a path, and an IPv6 literal in its
  // brackets.
  testkit::write_file(home.path() / ".vesk" / "tools" / "webfetch.toml",
                      "hosts = [\"docs.example.org\", \"example.org/docs\", \"[::1]\"]\n");
  using PD = PermissionDecision;
  struct Case {
    json input;
    PD want;
  } cases[] = {
      {json::object(), PD::ask("web_fetch requires a valid url")},
      {json{{"url", 5}}, PD::ask("web_fetch requires a valid url")},
      {json{{"url", "not a url"}}, PD::ask("invalid URL for web_fetch: not a url")},
      {json{{"url", "https://docs.example.org/any/thing?q=1"}}, PD::allow()},
      {json{{"url", "https://DOCS.Example.org/"}}, PD::allow()},
      {json{{"url", "http://example.org/docs"}}, PD::allow()},
      {json{{"url", "http://example.org/docs/guide"}}, PD::allow()},
      {json{{"url", "http://[::1]:8080/"}}, PD::allow()},
      {json{{"url", "http://example.org/docsx"}},
       PD::ask("web_fetch wants to access domain:example.org", {"allow domain:example.org"})},
      {json{{"url", "file:///etc/passwd"}},
       PD::ask("web_fetch wants to access domain:", {"allow domain:"})},
      {json{{"url", "http://www.docs.example.org/"}},
       PD::ask("web_fetch wants to access domain:www.docs.example.org",
               {"allow domain:www.docs.example.org"})},
  };
  for (const Case& c : cases) EXPECT_EQ(check_permissions(c.input), c.want) << c.input;

  // From here on a sandbox list exists. Its example.org entry also covers docs.example.org, which
  // the host list then allows, while other.test is denied outright where it would have been a
  // question before.
  testkit::write_file(sandbox, "[[network_allow]]\nhost = \"example.org\"\n");
  EXPECT_EQ(check_permissions(json{{"url", "https://docs.example.org/"}}), PD::allow());
  EXPECT_EQ(check_permissions(json{{"url", "https://other.test/"}}),
            PD::deny("network access denied for host 'other.test' (sandbox policy)"));
  // A sandbox file that does not read refuses even a preapproved host.
  testkit::write_file(sandbox, "network_allow = 3\n");
  auto refused = check_permissions(json{{"url", "https://docs.example.org/"}});
  // Stops the test on another kind of decision, since the std::get below would throw.
  ASSERT_TRUE(std::holds_alternative<PD::Deny>(refused.value));
  EXPECT_TRUE(std::get<PD::Deny>(refused.value)
                  .reason.starts_with("sandbox policy " + sandbox.string() + " is invalid: "));
}

TEST(WebFetchHosts, EntriesAndFile) {
  // An entry without a path covers the whole host but not its subdomains. The trailing slash in
  // "s.test/docs/" limits it to exactly /docs/, the capital in "C.test" keeps it from matching
  // c.test, and "/nohost" is taken as an empty host with a path.
  const std::vector<std::string> entries = {"h.test", "d.test/docs", "s.test/docs/", "C.test",
                                            "/nohost"};
  struct Case {
    const char* host;
    const char* path;
    bool match;
  } cases[] = {
      {"h.test", "/", true},       {"h.test", "/a/b", true},
      {"x.h.test", "/", false},    {"www.h.test", "/", false},
      {"d.test", "/docs", true},   {"d.test", "/docs/guide", true},
      {"d.test", "/docsx", false}, {"d.test", "/", false},
      {"s.test", "/docs/", true},  {"s.test", "/docs/guide", false},
      {"c.test", "/", false},      {"", "/nohost", true},
      {"h.test2", "/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hosts::is_preapproved_host(c.host, c.path, entries), c.match) << c.host << c.path;
  }
  EXPECT_FALSE(hosts::is_preapproved_host("h.test", "/", {}));

  EXPECT_EQ(hosts::parse_preapproved_hosts("hosts = [\"a\", \"b/c\"]\nother = 1\n"),
            (std::vector<std::string>{"a", "b/c"}));
  // One bad element discards the whole list, not just that element. The others lack the hosts key,
  // give it a wrong type, define it twice, which TOML forbids, or leave the array open.
  for (const char* bad : {"hosts = [\"a\", 3]\n", "other = [\"a\"]\n", "hosts = \"a\"\n",
                          "hosts = [\"a\"]\nhosts = [\"b\"]\n", "hosts = ["}) {
    EXPECT_TRUE(hosts::parse_preapproved_hosts(bad).empty()) << bad;
  }
  testkit::TempHome home;
  // A missing file means an empty list, not an error.
  EXPECT_TRUE(hosts::load_preapproved_hosts().empty());
  testkit::write_file(home.path() / ".vesk/tools/webfetch.toml", "hosts = [\"z.test\"]\n");
  // The second load sees the file written after the first, so the list must not be cached between
  // calls.
  EXPECT_EQ(hosts::load_preapproved_hosts(), std::vector<std::string>{"z.test"});
}

TEST(WebFetchRedirect, PermittedRedirects) {
  struct Case {
    const char* from;
    const char* to;
    bool permitted;
  } cases[] = {
      {"http://a.test/x", "http://a.test/y", true},
      {"http://a.test/x", "http://www.a.test/y", true},
      {"http://www.a.test/x", "http://a.test/y", true},
      {"http://a.test/x", "http://www.www.a.test/y", false},
      {"http://a.test/x", "https://a.test/x", false},
      {"http://a.test/x", "http://a.test:80/x", true},
      {"http://a.test/x", "http://a.test:8080/x", false},
      {"http://a.test/x", "http://user@a.test/x", false},
      {"http://a.test/x", "http://:pw@a.test/x", false},
      {"http://a.test/x", "http://b.test/x", false},
      {"http://a.test/x", "not a url", false},
      {"gopher://a.test/x", "gopher://www.a.test/y", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redirect::is_permitted_redirect(c.from, c.to), c.permitted) << c.from << " " << c.to;
  }
  // Four bytes are enough to strip, leaving an empty host; three are not. The prefix is matched in
  // lower case only.
  EXPECT_EQ(redirect::strip_www("www."), "");
  EXPECT_EQ(redirect::strip_www("www"), "www");
  EXPECT_EQ(redirect::strip_www("WWW.a"), "WWW.a");
}

// No more than the cap and the one frame that would pass it are ever taken in.
TEST(WebFetchBody, CapIsTestedBeforeEachAppend) {
  // The cap is 512 frames of 16384 bytes. With extra 0 the 512th frame fills it exactly and is
  // accepted; with extra 1 a 513th piece of one byte is offered and refused.
  for (std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    body::CappedBody capped;
    const std::string frame(16384, 'x');
    std::size_t offered = 0, accepted = 0;
    std::size_t total = kBodyCap + extra;
    bool stopped = false;
    for (std::size_t sent = 0; sent < total;) {
      // Trims the last piece to what remains of total, which makes the one-byte overrun possible.
      const std::size_t n = std::min(frame.size(), total - sent);
      ++offered;
      if (!capped.append(std::string_view(frame).substr(0, n))) {
        stopped = true;
        break;
      }
      ++accepted;
      sent += n;
    }
    EXPECT_EQ(stopped, extra == 1);
    EXPECT_EQ(capped.over(), extra == 1);
    EXPECT_LE(capped.bytes().size(), kBodyCap);
    // The refused frame is the only one offered beyond those accepted: reading ends at the first
    // refusal.
    EXPECT_EQ(offered, accepted + (extra == 1 ? 1 : 0));
    if (extra == 0) {
      EXPECT_EQ(capped.bytes().size(), kBodyCap);
    }
  }
}

}  // namespace
}  // namespace vesk::tool::web_fetch
