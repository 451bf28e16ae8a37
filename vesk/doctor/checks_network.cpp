// Gate 17: which of the two local back-end ports answer.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include "vesk/doctor/checks.h"
#include "vesk/util/net.h"

namespace vesk::doctor::checks {

// A TCP connection that opens within 500 ms, closed at once; nothing is sent.
bool port_reachable(std::string_view host, std::uint16_t port) {
  const std::string joined = fmt::format("{}:{}", host, port);
  const auto colon = joined.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, joined.substr(0, colon).c_str(), &addr.sin_addr) != 1) return false;
  return util::net::connects_within(reinterpret_cast<const sockaddr*>(&addr), sizeof addr,
                                    std::chrono::milliseconds(500));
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
