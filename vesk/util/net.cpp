// The non-blocking connect behind the local-server probes.
#include "vesk/util/net.h"

#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace vesk::util::net {

bool connects_within(const sockaddr* addr, socklen_t len, std::chrono::milliseconds limit) {
  const int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool up = false;
  if (::connect(fd, addr, len) == 0) {
    up = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    do n = ::poll(&p, 1, static_cast<int>(limit.count()));
    while (n < 0 && errno == EINTR);
    if (n == 1) {
      int err = 0;
      socklen_t err_len = sizeof err;
      up = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return up;
}

bool loopback_connects_within(std::uint16_t port, std::chrono::milliseconds limit) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connects_within(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, limit);
}

}  // namespace vesk::util::net
