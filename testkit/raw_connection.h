// A raw loopback HTTP connection, for what a well-behaved client library never sends: broken
// framing, pipelined requests, a half-closed socket, bytes a little at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

namespace testkit {

class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Ends the sending side: the request is out, the answer is still awaited.
  void shut_write() { ::shutdown(fd_, SHUT_WR); }
  // Reads until `count` complete responses (header plus Content-Length body) have come, the
  // peer closes, or `ms` pass.
  std::string read_responses(int count, int ms) {
    std::string got;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (responses_in(got) < count) {
      if (!wait(ms_until(end))) break;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // Everything the server sends until it closes the connection or `ms` pass.
  std::string read_until_closed(int ms) { return receive(std::chrono::milliseconds(ms)).first; }
  // As read_until_closed, with whether the server closed the connection.
  std::pair<std::string, bool> receive(std::chrono::milliseconds patience) {
    std::string got;
    const auto end = Clock::now() + patience;
    while (wait(ms_until(end))) {
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return {got, true};
      got.append(buf, static_cast<size_t>(n));
    }
    return {got, false};
  }
  // True once the server has closed the connection (within `ms`).
  bool closed_within(int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (wait(ms_until(end))) {
      char buf[256];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static int ms_until(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
  }
  bool wait(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  static int responses_in(const std::string& s) {
    int count = 0;
    size_t at = 0;
    for (;;) {
      const size_t head = s.find("\r\n\r\n", at);
      if (head == std::string::npos) return count;
      size_t length = 0;
      const size_t cl = s.find("Content-Length: ", at);
      if (cl != std::string::npos && cl < head) length = std::stoul(s.substr(cl + 16));
      if (s.size() < head + 4 + length) return count;
      at = head + 4 + length;
      ++count;
    }
  }
  int fd_;
  bool connected_ = false;
};

// The status of the first response in `responses`, or -1.
inline int status_code(const std::string& responses) {
  return responses.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(responses.c_str() + 9) : -1;
}

// How many status lines `responses` holds.
inline int answers_in(const std::string& responses) {
  int n = 0;
  for (size_t at = responses.find("HTTP/1.1 "); at != std::string::npos;
       at = responses.find("HTTP/1.1 ", at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace testkit
