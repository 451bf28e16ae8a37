// Choosing a protocol revision and the shared capabilities between two devices; the local
// preference order decides. A library operation.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace vesk::present {

struct ProtocolOffer {
  std::vector<std::string> revisions;  // most preferred first
  std::vector<std::string> capabilities;
};

struct NegotiatedProtocol {
  std::string revision;
  std::vector<std::string> capabilities;
  bool operator==(const NegotiatedProtocol&) const = default;
};

std::expected<NegotiatedProtocol, std::string> negotiate_device(const ProtocolOffer& local,
                                                                const ProtocolOffer& remote);

}  // namespace vesk::present
