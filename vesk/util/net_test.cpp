// The address reading and the refusal test behind the local-server probes.
#include "vesk/util/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <string>

namespace vesk::util::net {
namespace {

// Rejected rows each break one rule: a host name, another scheme, no colon, an empty port, a port
// out of range, trailing letters, and a bracket without a colon after it.
TEST(Net, NumericHttpAddresses) {
  struct Case {
    const char* url;
    bool ok;
    int family;
    unsigned port;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1234", true, AF_INET, 1234},
      {"http://127.0.0.1:8765/v1/models", true, AF_INET, 8765},
      {"http://[::1]:8080/", true, AF_INET6, 8080},
      {"http://localhost:1234", false, 0, 0},  // a name: left to the resolver
      {"https://127.0.0.1:1234", false, 0, 0},
      {"http://127.0.0.1", false, 0, 0},
      {"http://127.0.0.1:", false, 0, 0},
      {"http://127.0.0.1:99999", false, 0, 0},
      {"http://127.0.0.1:12ab", false, 0, 0},
      {"http://[::1]8080", false, 0, 0},
  };
  for (const Case& c : cases) {
    sockaddr_storage a{};
    socklen_t len = 0;
    ASSERT_EQ(numeric_http_address(c.url, a, len), c.ok) << c.url;
    // A rejected address has no defined contents to compare, so only the return value counts.
    if (!c.ok) continue;
    EXPECT_EQ(a.ss_family, c.family) << c.url;
    // The port has to be read through the structure that matches the family, and arrives in
    // network byte order.
    const auto port = c.family == AF_INET ? reinterpret_cast<sockaddr_in&>(a).sin_port
                                          : reinterpret_cast<sockaddr_in6&>(a).sin6_port;
    EXPECT_EQ(ntohs(port), c.port) << c.url;
  }
}

TEST(Net, OnlyANonListeningPortRefuses) {
  // A bound socket that does not listen: connects to it are refused.
  const int quiet = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `addr` is still 0, so the system picks a free one; getsockname then writes it back
  // into `addr` for the connects below.
  ASSERT_EQ(::bind(quiet, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(quiet, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EXPECT_TRUE(refuses_within(reinterpret_cast<sockaddr*>(&addr), sizeof addr,
                             std::chrono::milliseconds(100)));
  // Once the socket listens, the system completes connections into its backlog without any accept
  // call, so the same address now gives outcome 0 instead of ECONNREFUSED.
  ASSERT_EQ(::listen(quiet, 1), 0);
  EXPECT_FALSE(refuses_within(reinterpret_cast<sockaddr*>(&addr), sizeof addr,
                              std::chrono::milliseconds(100)));
  ::close(quiet);
}

}  // namespace
}  // namespace vesk::util::net
