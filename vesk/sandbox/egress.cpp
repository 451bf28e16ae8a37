// The network egress guard of the web tools.
#include "vesk/sandbox/egress.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace vesk::sandbox::egress {

namespace ip {
namespace {

// Decides whether a web request may go out and whether its response type is acceptable. A host
// passes through resolve_public_with, which asks the Net's resolver for addresses and its policy
// about each one; the system Net joins system_lookup to is_public_ip. IPv6 addresses that carry an
// IPv4 address are judged by the same block table as plain IPv4. The content type check is
// separate and works on the header text alone.
struct V4Block {
  std::uint32_t base;
  int prefix;
};

constexpr std::uint32_t quad(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// Each base must have the bits below its prefix clear, since v4_public compares it with an already
// masked address.
constexpr V4Block kV4NonPublic[] = {
    {quad(0, 0, 0, 0), 8},       {quad(10, 0, 0, 0), 8},     {quad(100, 64, 0, 0), 10},
    {quad(127, 0, 0, 0), 8},     {quad(169, 254, 0, 0), 16}, {quad(172, 16, 0, 0), 12},
    {quad(192, 0, 2, 0), 24},    {quad(192, 168, 0, 0), 16}, {quad(198, 18, 0, 0), 15},
    {quad(198, 51, 100, 0), 24}, {quad(203, 0, 113, 0), 24}, {quad(240, 0, 0, 0), 4},
};

bool v4_public(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint32_t v = quad(a, b, c, d);
  for (const V4Block& blk : kV4NonPublic) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - blk.prefix);
    if ((v & mask) == blk.base) return false;
  }
  return true;
}

// Tests the half-open range [from, to), so (0, 10) covers bytes 0 to 9.
bool all_zero(const std::array<std::uint8_t, 16>& b, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

}  // namespace

IpAddress IpAddress::v4_of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  // The twelve unused bytes stay zero, which the defaulted equality needs because it compares the
  // whole array.
  IpAddress out;
  out.bytes[0] = a;
  out.bytes[1] = b;
  out.bytes[2] = c;
  out.bytes[3] = d;
  return out;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  IpAddress out;
  in_addr a4{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    // in_addr holds network byte order, so bytes[0] is the first octet, as v4_public expects.
    std::memcpy(out.bytes.data(), &a4, 4);
    return out;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    out.v6 = true;
    std::memcpy(out.bytes.data(), &a6, 16);
    return out;
  }
  return std::nullopt;
}

std::string IpAddress::text() const {
  // INET6_ADDRSTRLEN is large enough for either family, terminator included.
  char buf[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf) == nullptr) return "?";
  return buf;
}

bool is_public_ip(const IpAddress& address) {
  const auto& b = address.bytes;
  if (!address.v6) return v4_public(b[0], b[1], b[2], b[3]);
  // IPv4-mapped ::ffff:a.b.c.d
  if (all_zero(b, 0, 10) && b[10] == 0xff && b[11] == 0xff) {
    return v4_public(b[12], b[13], b[14], b[15]);
  }
  // A NAT64 gateway (64:ff9b::/96) or a 6to4 relay (2002::/16) forwards to the IPv4 address
  // inside, so a private one there reaches the private network all the same.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && all_zero(b, 4, 12)) {
    return v4_public(b[12], b[13], b[14], b[15]);
  }
  if (b[0] == 0x20 && b[1] == 0x02 && !v4_public(b[2], b[3], b[4], b[5])) return false;
  if (all_zero(b, 0, 16)) return false;                     // ::
  if (all_zero(b, 0, 15) && b[15] == 1) return false;       // ::1
  // The mask drops the lowest bit, so both fc and fd as first byte match.
  if ((b[0] & 0xfe) == 0xfc) return false;                  // fc00::/7
  // The mask keeps the top two bits of the second byte: febf:: gives 0x80 and matches, fec0::
  // gives 0xc0 and does not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // fe80::/10
  if (b[0] == 0xff) return false;                           // ff00::/8
  return true;
}

}  // namespace ip

namespace resolve {

std::expected<std::vector<SocketAddress>, std::string> system_lookup(const std::string& host,
                                                                     std::uint16_t port) {
  std::string name = host;
  // getaddrinfo takes IPv6 literals without brackets, so a URL-style "[::1]" is looked up as
  // "::1".
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    // For EAI_SYSTEM the reason is in errno, so it is read before another call can change it.
    if (rc == EAI_SYSTEM) return std::unexpected(std::string(std::strerror(errno)));
    return std::unexpected(std::string(::gai_strerror(rc)));
  }
  // Frees the whole list on every way out, including an exception from push_back.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(res, ::freeaddrinfo);
  std::vector<SocketAddress> out;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    SocketAddress sa;
    if (ai->ai_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      std::memcpy(sa.ip.bytes.data(), &a->sin_addr, 4);
      sa.port = ntohs(a->sin_port);
    } else if (ai->ai_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      sa.ip.v6 = true;
      std::memcpy(sa.ip.bytes.data(), &a->sin6_addr, 16);
      sa.port = ntohs(a->sin6_port);
    } else {
      // Other families have no form in SocketAddress and are left out; if nothing else was found,
      // the caller sees an empty list.
      continue;
    }
    out.push_back(sa);
  }
  return out;
}

const Net& Net::system() {
  static const Net net{&system_lookup, &ip::is_public_ip};
  return net;
}

std::expected<std::vector<SocketAddress>, std::string> resolve_public_with(const Net& net,
                                                                           const std::string& host,
                                                                           std::uint16_t port) {
  if (host.empty()) return std::unexpected(std::string("egress blocked: empty host"));
  auto found = net.resolve(host, port);
  if (!found) {
    return std::unexpected(
        fmt::format("egress blocked: cannot resolve '{}': {}", host, found.error()));
  }
  if (found->empty()) {
    return std::unexpected(fmt::format("egress blocked: '{}' resolved to no addresses", host));
  }
  // One non-public address refuses the host, since a caller may connect to whichever address in
  // the list it likes.
  for (const SocketAddress& a : *found) {
    if (!net.is_public(a.ip)) {
      return std::unexpected(
          fmt::format("egress blocked: '{}' resolves to non-public IP {} (SSRF/rebinding guard)",
                      host, a.ip.text()));
    }
  }
  return std::move(*found);
}

std::expected<std::vector<SocketAddress>, std::string> resolve_public(const std::string& host,
                                                                      std::uint16_t port) {
  return resolve_public_with(Net::system(), host, port);
}

}  // namespace resolve

namespace content_type {

bool content_type_allowed(std::string_view value) {
  // Without a ";" find gives npos and substr keeps the whole value.
  value = value.substr(0, value.find(';'));
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto b = value.find_first_not_of(kBlank);
  // A missing or blank type is accepted, as is a value holding parameters only.
  if (b == std::string_view::npos) return true;
  value = value.substr(b, value.find_last_not_of(kBlank) - b + 1);
  std::string type(value);
  for (char& c : type) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  constexpr std::string_view kAccepted[] = {
      "text/",           "application/json",  "application/ld+json",
      "application/xml", "application/xhtml", "application/rss",
      "application/atom"};
  // Entries are prefixes, so "application/xhtml" covers "application/xhtml+xml" and
  // "application/json" covers "application/json-seq". The slash in "text/" keeps "textual/plain"
  // out.
  for (std::string_view prefix : kAccepted) {
    if (type.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace content_type

}  // namespace vesk::sandbox::egress
