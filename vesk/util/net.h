// Whether something accepts TCP connections at an address: a connect within a time limit,
// closed at once, nothing sent.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string_view>

namespace vesk::util::net {

bool connects_within(const sockaddr* addr, socklen_t len, std::chrono::milliseconds limit);
// 127.0.0.1:port.
bool loopback_connects_within(std::uint16_t port, std::chrono::milliseconds limit);
// True only when the address turns a connection away (nothing listens there); false when it
// accepts, is slow to answer within `limit`, or cannot be tried.
bool refuses_within(const sockaddr* addr, socklen_t len, std::chrono::milliseconds limit);
// The numeric host and port of an "http://host:port..." address ("[::1]" for IPv6), for
// refuses_within; false for a host name, another scheme or a missing port.
bool numeric_http_address(std::string_view url, sockaddr_storage& out, socklen_t& len);

}  // namespace vesk::util::net
