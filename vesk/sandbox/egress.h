// The checks the web tools make before and while they reach the network: which addresses are
// public, whether a host resolves to public addresses only (the caller then connects to those
// and no others), and which response types the tools accept.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::sandbox::egress {

namespace ip {

// An IPv4 or IPv6 address; IPv4 keeps its four bytes at the front of `bytes`.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4_of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // A numeric address (no brackets, no zone); none for anything else.
  static std::optional<IpAddress> parse(std::string_view text);
  // The usual text form (dotted quad; RFC 5952 for IPv6).
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
};

// False inside the private, loopback, link-local, documentation, benchmarking, shared and
// reserved IPv4 blocks and for ::, ::1, fc00::/7, fe80::/10 and ff00::/8. IPv4 carried in IPv6
// (mapped ::ffff:0:0/96, NAT64 64:ff9b::/96 and 6to4 2002::/16) is judged as that IPv4 address.
bool is_public_ip(const IpAddress& address);

}  // namespace ip

struct SocketAddress {
  ip::IpAddress ip;
  std::uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
};

namespace resolve {

// A lookup of host and port: the addresses in the resolver's order, or the resolver's own
// error text.
using Resolver = std::function<std::expected<std::vector<SocketAddress>, std::string>(
    const std::string& host, std::uint16_t port)>;
using AddressPolicy = std::function<bool(const ip::IpAddress&)>;

// What the web tools' network layer asks. The program only ever uses system(); tests hand
// their own in to make a name resolve to chosen loopback addresses.
struct Net {
  Resolver resolve;
  AddressPolicy is_public;
  static const Net& system();
};

// The system resolver (getaddrinfo), blocking the calling thread. An IPv6 literal may come in
// brackets.
std::expected<std::vector<SocketAddress>, std::string> system_lookup(const std::string& host,
                                                                     std::uint16_t port);

// Every address `host` resolves to, when all of them are public; else one of the texts
// "egress blocked: ...".
std::expected<std::vector<SocketAddress>, std::string> resolve_public(const std::string& host,
                                                                      std::uint16_t port);
std::expected<std::vector<SocketAddress>, std::string> resolve_public_with(const Net& net,
                                                                           const std::string& host,
                                                                           std::uint16_t port);

}  // namespace resolve

namespace content_type {

// The media type before any ";", trimmed and lower-cased, is empty or starts with "text/" or
// one of the JSON, XML, XHTML, RSS and Atom application types.
bool content_type_allowed(std::string_view value);

}  // namespace content_type

}  // namespace vesk::sandbox::egress
