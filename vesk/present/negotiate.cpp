/*
 * Picks the first local revision that the remote also lists, then keeps the capabilities both
 * sides name, in local order. The remote's order has no effect: local [3, 2] against remote [2, 3]
 * gives 3.
 */
#include "vesk/present/negotiate.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace vesk::present {
namespace {

bool listed(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

std::expected<NegotiatedProtocol, std::string> negotiate_device(const ProtocolOffer& local,
                                                                const ProtocolOffer& remote) {
  for (const std::string& rev : local.revisions) {
    if (!listed(remote.revisions, rev)) continue;
    NegotiatedProtocol out{rev, {}};
    for (const std::string& cap : local.capabilities)
      if (listed(remote.capabilities, cap)) out.capabilities.push_back(cap);
    // Sharing no capability is still a success, with an empty list; only the lack of a common
    // revision is an error.
    return out;
  }
  return std::unexpected(fmt::format("no common protocol revision (local: [{}], remote: [{}])",
                                     fmt::join(local.revisions, ", "),
                                     fmt::join(remote.revisions, ", ")));
}

}  // namespace vesk::present
