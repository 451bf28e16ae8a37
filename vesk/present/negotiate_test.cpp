/*
 * Checks negotiate_device against a table of local and remote offers, covering both agreement and
 * the error text when no revision matches.
 */
#include "vesk/present/negotiate.h"

#include <gtest/gtest.h>

namespace vesk::present {
namespace {

// In the first case the remote lists "first" before "second", yet "second" wins by the local
// order, and {a, b} against {b, c} leaves b. "V1" does not match "v1".
TEST(NegotiateDevice, TheLocalPreferenceDecides) {
  const struct {
    ProtocolOffer local, remote;
    std::expected<NegotiatedProtocol, std::string> want;
  } cases[] = {
      {{{"second", "first"}, {"a", "b"}},
       {{"first", "second"}, {"b", "c"}},
       NegotiatedProtocol{"second", {"b"}}},
      {{{"v1"}, {}}, {{"v1"}, {"a"}}, NegotiatedProtocol{"v1", {}}},
      {{{"V1"}, {}},
       {{"v1", "v2"}, {}},
       std::unexpected("no common protocol revision (local: [V1], remote: [v1, v2])")},
      {{{}, {}},
       {{"v1"}, {}},
       std::unexpected("no common protocol revision (local: [], remote: [v1])")},
  };
  for (const auto& c : cases) EXPECT_EQ(negotiate_device(c.local, c.remote), c.want);
}

}  // namespace
}  // namespace vesk::present
