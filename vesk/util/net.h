// Whether something accepts TCP connections at an address: a connect within a time limit,
// closed at once, nothing sent.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>

namespace vesk::util::net {

bool connects_within(const sockaddr* addr, socklen_t len, std::chrono::milliseconds limit);
// 127.0.0.1:port.
bool loopback_connects_within(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace vesk::util::net
