// The non-blocking connect behind the local-server probes.
#include "vesk/util/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace vesk::util::net {

namespace {
// The connect's outcome: 0 accepted, an errno value when turned away, -1 undecided.
int connect_outcome(const sockaddr* addr, socklen_t len, std::chrono::milliseconds limit) {
  // Non-blocking, so that poll and not the system's own connect timeout bounds the wait;
  // close-on-exec keeps the descriptor out of programs started meanwhile.
  const int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Stays -1 on a timeout or a failed poll. That equals neither 0 nor ECONNREFUSED, so both
  // callers answer false.
  int outcome = -1;
  if (::connect(fd, addr, len) == 0) {
    outcome = 0;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    // A signal that interrupts poll says nothing about the peer, so the wait is repeated.
    do n = ::poll(&p, 1, static_cast<int>(limit.count()));
    while (n < 0 && errno == EINTR);
    if (n == 1) {
      // Writability only means the attempt has ended. SO_ERROR tells how: 0 when connected,
      // otherwise the errno value, such as ECONNREFUSED.
      int err = 0;
      socklen_t err_len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) == 0) outcome = err;
    }
  } else {
    // Some failures are reported by connect itself without a wait; they are passed on like the
    // later ones.
    outcome = errno;
  }
  ::close(fd);
  return outcome;
}
}  // namespace

bool connects_within(const sockaddr* addr, socklen_t len, std::chrono::milliseconds limit) {
  return connect_outcome(addr, len, limit) == 0;
}

bool refuses_within(const sockaddr* addr, socklen_t len, std::chrono::milliseconds limit) {
  return connect_outcome(addr, len, limit) == ECONNREFUSED;
}

bool numeric_http_address(std::string_view url, sockaddr_storage& out, socklen_t& len) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return false;
  url.remove_prefix(kScheme.size());
  url = url.substr(0, url.find_first_of("/?#"));
  std::string_view host, port;
  if (url.starts_with('[')) {
    const auto close = url.find(']');
    // The size test must come before the index, since "[::1]" ends at its bracket.
    if (close == std::string_view::npos || close + 1 >= url.size() || url[close + 1] != ':')
      return false;
    host = url.substr(1, close - 1);
    port = url.substr(close + 2);
  } else {
    const auto colon = url.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = url.substr(0, colon);
    port = url.substr(colon + 1);
  }
  unsigned n = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // The whole port must be digits: "12ab" stops early at "a", an empty port is a parse error, and
  // 99999 parses but exceeds 65535.
  if (ec != std::errc() || end != port.data() + port.size() || n == 0 || n > 65535) return false;
  // From here on `out` is overwritten even if the host then proves not to be numeric; `len` is set
  // only on success.
  out = {};
  // inet_pton needs a terminated string, which a view into the URL is not.
  const std::string h(host);
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
      ::inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(n));
    len = sizeof(sockaddr_in);
    return true;
  }
  if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
      ::inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(n));
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

bool loopback_connects_within(std::uint16_t port, std::chrono::milliseconds limit) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Address and port are both stored in network byte order, hence htonl here and htons above.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connects_within(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, limit);
}

}  // namespace vesk::util::net
