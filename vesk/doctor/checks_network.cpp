// Gate 17: which of the two local back-end ports answer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "vesk/doctor/checks.h"

namespace vesk::doctor::checks {

// A TCP connection that opens within 500 ms, closed at once; nothing is sent.
bool port_reachable(std::string_view host, std::uint16_t port) {
  const std::string joined = fmt::format("{}:{}", host, port);
  const auto colon = joined.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, joined.substr(0, colon).c_str(), &addr.sin_addr) != 1) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool open = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    open = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int r;
    do r = ::poll(&p, 1, 500);
    while (r < 0 && errno == EINTR);
    if (r == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return open;
}

Check test_orvat_vs_mlx_tarvo_port() {
  constexpr std::string_view name = "orvat vs mlx-tarvo ports (Gate 17)";
  constexpr std::uint16_t orvat = 8080, tarvo = 8765;
  const bool a = port_reachable("127.0.0.1", orvat);
  const bool b = port_reachable("127.0.0.1", tarvo);
  if (a && b)
    return {"17", name, CheckStatus::Warn,
            fmt::format("both :{} (orvat) and :{} (mlx-tarvo) reachable — verify correct backend",
                        orvat, tarvo)};
  if (b)
    return {"17", name, CheckStatus::Pass,
            fmt::format("mlx-tarvo reachable on 127.0.0.1:{}", tarvo)};
  if (a)
    return {"17", name, CheckStatus::Warn,
            fmt::format("orvat reachable on 127.0.0.1:{}; mlx-tarvo :{} down", orvat, tarvo)};
  return {
      "17", name, CheckStatus::Warn,
      fmt::format("neither 127.0.0.1:{} nor :{} reachable — local backends offline", orvat, tarvo)};
}

}  // namespace vesk::doctor::checks
