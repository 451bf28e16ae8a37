// The egress guard: the host list of the sandbox file (and its refusal of everything when the
// file does not read), the public-address tables with IPv4 carried inside IPv6, the lookup's
// four refusals over the real resolver and a scripted one, and the accepted content types.
#include "vesk/sandbox/egress.h"

#include <gtest/gtest.h>

#include "testkit/temp_home.h"
#include "vesk/sandbox/policy.h"

namespace vesk::sandbox {
namespace {
namespace fs = std::filesystem;
using egress::SocketAddress;
using egress::ip::IpAddress;
using egress::ip::is_public_ip;
using egress::resolve::Net;
using egress::resolve::resolve_public;
using egress::resolve::resolve_public_with;

// Exercises the egress checks and the sandbox file's host list through their public functions,
// mostly with tables of input and expected answer. The host list test rewrites one sandbox.toml in
// a temporary home and relies on the policy being read again at each call. The resolver tests use
// the system lookup for local names and literals, then a scripted Net for answers that a real
// resolver could not be made to give. Expected refusals are compared by their text, so rewording a
// message in the code breaks them.
TEST(EgressHosts, NetworkAllowListMatchesExactlyOrAsSubdomain) {
  testkit::TempHome home;
  const fs::path file = home.path() / ".vesk" / "sandbox.toml";
  // No file, and a file without the list: every host.
  EXPECT_TRUE(policy::allows_network_host("anything.example"));
  testkit::write_file(file, "[[deny]]\npattern = \"rm *\"\n");
  EXPECT_TRUE(policy::allows_network_host("anything.example"));
  EXPECT_EQ(policy::network_refusal("anything.example"), std::nullopt);

  // The mixed-case entry shows that hosts are compared byte for byte: "API.test" passes and
  // "api.test" does not.
  testkit::write_file(file, "network_allow = [{host = \"example.org\"}, {host = \"API.test\"}]\n");
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"example.org", true},
      {"docs.example.org", true},
      {"a.b.example.org", true},
      {"badexample.org", false},
      {"example.org.evil", false},
      {"Example.org", false},
      {"api.test", false},
      {"API.test", true},
      {"x.API.test", true},
      {" example.org", false},
      {"", false},
      {".example.org", true},
  };
  // "badexample.org" ends with an entry but has "d" where a dot must stand, whereas ".example.org"
  // has the dot and passes. An empty host is shorter than either entry and matches neither.
  for (const Case& c : cases) {
    EXPECT_EQ(policy::allows_network_host(c.host), c.allowed) << c.host;
  }
  EXPECT_EQ(policy::network_refusal("other.test"),
            "network access denied for host 'other.test' (sandbox policy)");
  // host_matches is also called directly, so a fault in the suffix rule shows up apart from file
  // reading.
  EXPECT_TRUE(policy::host_matches("a.example.org", "example.org"));
  EXPECT_FALSE(policy::host_matches("aexample.org", "example.org"));

  // A file that exists but does not parse refuses every host with its own text.
  testkit::write_file(file, "network_allow = [{host = 1}]\n");
  EXPECT_FALSE(policy::allows_network_host("example.org"));
  // The refusal must name the file and say it is invalid; the parser's own wording after the colon
  // is left unchecked.
  const auto refusal = policy::network_refusal("example.org");
  ASSERT_TRUE(refusal);
  EXPECT_TRUE(refusal->starts_with("sandbox policy " + file.string() + " is invalid: "))
      << *refusal;
  // Here the TOML syntax itself is broken, while the previous file was valid TOML with a number
  // where a string belongs. Both must close the network.
  testkit::write_file(file, "[[network_allow]\n");
  EXPECT_FALSE(policy::allows_network_host("example.org"));
  // Removing the file opens the network again, which shows that the earlier failure was not
  // remembered.
  fs::remove(file);
  EXPECT_TRUE(policy::allows_network_host("example.org"));
}

TEST(EgressIp, PublicAndNonPublicTables) {
  struct Case {
    const char* ip;
    bool is_public;
  } cases[] = {
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"10.1.2.3", false},
      {"100.63.255.255", true},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"127.0.0.1", false},
      {"127.255.0.9", false},
      {"169.253.1.1", true},
      {"169.254.1.1", false},
      {"172.15.0.1", true},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"192.0.0.1", true},
      {"192.0.2.1", false},
      {"192.168.1.1", false},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.20.0.1", true},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"224.0.0.1", true},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      {"::", false},
      {"::1", false},
      {"fc00::1", false},
      {"fdff::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", true},
      {"ff02::1", false},
      {"2001:db8::1", true},
      {"2606:4700::1111", true},
      {"::ffff:10.0.0.1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"::10.0.0.1", true},
      // IPv4 inside NAT64 and 6to4 addresses.
      {"64:ff9b::10.0.0.1", false},
      {"64:ff9b::127.0.0.1", false},
      {"64:ff9b::8.8.8.8", true},
      {"64:ff9b:1::10.0.0.1", true},
      {"2002:c0a8:0101::1", false},
      {"2002:7f00:1::", false},
      {"2002:0808:0808::1", true},
  };
  for (const Case& c : cases) {
    auto a = IpAddress::parse(c.ip);
    // Stops at a literal that does not parse, since the next line dereferences the result.
    ASSERT_TRUE(a) << c.ip;
    EXPECT_EQ(is_public_ip(*a), c.is_public) << c.ip;
  }
  // Parsing and printing must round-trip a mapped address, because refusal messages show this
  // text.
  EXPECT_EQ(IpAddress::parse("::ffff:127.0.0.1")->text(), "::ffff:127.0.0.1");
  // Brackets are not part of a numeric address here; system_lookup removes them before its own
  // lookup.
  EXPECT_EQ(IpAddress::parse("[::1]"), std::nullopt);
}

// Goes through getaddrinfo. Apart from "localhost" and the empty host, the inputs are numeric
// literals, which need no name server.
TEST(EgressResolve, SystemResolverRefusesLocalAndPrivateHosts) {
  struct Case {
    const char* host;
    const char* refusal_start;  // null: passes
  } cases[] = {
      {"", "egress blocked: empty host"},
      {"localhost", "egress blocked: 'localhost' resolves to non-public IP "},
      {"127.0.0.1", "egress blocked: '127.0.0.1' resolves to non-public IP 127.0.0.1 "},
      {"10.1.2.3", "egress blocked: '10.1.2.3' resolves to non-public IP 10.1.2.3 "},
      {"::1", "egress blocked: '::1' resolves to non-public IP ::1 "},
      {"[::1]", "egress blocked: '[::1]' resolves to non-public IP ::1 "},
      {"[::ffff:127.0.0.1]", "egress blocked: '[::ffff:127.0.0.1]' resolves to non-public IP "},
      {"0.0.0.0", "egress blocked: '0.0.0.0' resolves to non-public IP 0.0.0.0 "},
      {"8.8.8.8", nullptr},
      {"1.1.1.1", nullptr},
  };
  for (const Case& c : cases) {
    auto r = resolve_public(c.host, 443);
    if (c.refusal_start == nullptr) {
      ASSERT_TRUE(r) << c.host << ": " << r.error();
      // A literal must give exactly one entry, which depends on the lookup asking for a single
      // socket type.
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0].ip.text(), c.host);
      EXPECT_EQ((*r)[0].port, 443);
    } else {
      // Stops before r.error() is read, which is only allowed on a result that holds an error.
      ASSERT_FALSE(r) << c.host;
      EXPECT_TRUE(r.error().starts_with(c.refusal_start)) << r.error();
      // The empty-host refusal comes before any lookup and has no guard suffix, so the ending is
      // checked for address refusals alone.
      if (std::string_view(c.refusal_start).find("non-public") != std::string_view::npos) {
        EXPECT_TRUE(r.error().ends_with(" (SSRF/rebinding guard)")) << r.error();
      }
    }
  }
}

TEST(EgressResolve, OnePrivateAddressRefusesTheWholeHost) {
  // Dereferences the parse result unchecked, so it must be given valid IPv4 literals.
  auto v4 = [](const char* t) { return SocketAddress{*IpAddress::parse(t), 80}; };
  std::vector<SocketAddress> answer;
  std::string error;
  // The lambda captures answer and error by reference, so changing them between calls scripts the
  // next lookup without building a new Net.
  Net net{[&](const std::string&,
              std::uint16_t) -> std::expected<std::vector<SocketAddress>, std::string> {
            if (!error.empty()) return std::unexpected(error);
            return answer;
          },
          &is_public_ip};
  answer = {v4("8.8.8.8"), v4("1.1.1.1")};
  auto ok = resolve_public_with(net, "two.test", 80);
  ASSERT_TRUE(ok);
  // The accepted list must keep the resolver's order as well as its contents.
  EXPECT_EQ(*ok, answer);
  // The private address stands between two public ones, so checking only the first or the last
  // would miss it.
  answer = {v4("8.8.8.8"), v4("192.168.0.4"), v4("1.1.1.1")};
  EXPECT_EQ(resolve_public_with(net, "mixed.test", 80).error(),
            "egress blocked: 'mixed.test' resolves to non-public IP 192.168.0.4 (SSRF/rebinding "
            "guard)");
  // An empty answer is a successful lookup, yet it must be refused with a text of its own.
  answer.clear();
  EXPECT_EQ(resolve_public_with(net, "none.test", 80).error(),
            "egress blocked: 'none.test' resolved to no addresses");
  // From here the scripted resolver fails, whatever answer holds.
  error = "Name or service not known";
  EXPECT_EQ(resolve_public_with(net, "gone.test", 80).error(),
            "egress blocked: cannot resolve 'gone.test': Name or service not known");
}

// Covers blank values, mixed case, parameters and surrounding spaces. "application/json-seq"
// passes because accepted types are prefixes, and "; charset=utf-8" because nothing is left before
// the semicolon.
TEST(EgressContentType, AcceptedTypes) {
  struct Case {
    const char* value;
    bool allowed;
  } cases[] = {
      {"", true},
      {"   ", true},
      {"text/html", true},
      {"Text/HTML; charset=UTF-8", true},
      {"  text/plain  ", true},
      {"application/json", true},
      {"application/json-seq", true},
      {"application/ld+json", true},
      {"application/xml", true},
      {"application/xhtml+xml", true},
      {"application/rss+xml", true},
      {"application/atom+xml", true},
      {"application/octet-stream", false},
      {"image/png", false},
      {"application/pdf", false},
      {"; charset=utf-8", true},
      {"textual/plain", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(egress::content_type::content_type_allowed(c.value), c.allowed) << c.value;
  }
}

}  // namespace
}  // namespace vesk::sandbox
