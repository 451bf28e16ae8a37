// The listener on the loopback endpoint and one reader per client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

#include "vesk/orchestrator/orchestrator.h"
#include "vesk/util/utf8.h"

namespace vesk::repl::commands::orchestrator::server {
namespace {

// Closed when both the reader and the client-list entry are gone.
struct Connection {
  int fd;
  explicit Connection(int f) : fd(f) {}
  ~Connection() { ::close(fd); }
};

// The client-list entry: dropping it closes the writing direction.
struct WriteHalf {
  explicit WriteHalf(std::shared_ptr<Connection> c) : conn(std::move(c)) {}
  WriteHalf(const WriteHalf&) = delete;
  WriteHalf& operator=(const WriteHalf&) = delete;
  ~WriteHalf() { ::shutdown(conn->fd, SHUT_WR); }
  std::shared_ptr<Connection> conn;
};

void read_client(std::shared_ptr<Connection> conn) {
  std::string pending;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(conn->fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!util::is_valid_utf8(line)) return;
      print_client_event(line);
    }
  }
}

void listen_loop() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::cerr << "[orchestrator] bind error: " << std::strerror(errno) << "\n" << std::flush;
    return;
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(kListenPort));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    const int e = errno;
    ::close(fd);
    std::cerr << "[orchestrator] bind error: " << std::strerror(e) << "\n" << std::flush;
    return;
  }
  for (;;) {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED)
        continue;
      std::cerr << "[orchestrator] accept error: " << std::strerror(errno) << "\n" << std::flush;
      ::close(fd);
      return;
    }
    auto conn = std::make_shared<Connection>(c);
    auto half = std::make_shared<WriteHalf>(conn);
    add_client(
        [half](std::string_view bytes) { return write_all(half->conn->fd, bytes, kWriteTimeout); });
    std::thread(read_client, std::move(conn)).detach();
  }
}
}  // namespace

void start_server() { std::thread(listen_loop).detach(); }

bool write_all(int fd, std::string_view bytes, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
  return true;
}

bool should_print_client_event(std::string_view line) {
  const std::string_view t = util::trim_white_space(line);
  return !t.empty() && !t.starts_with("zorbel_event:");
}

std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    const unsigned char c = byte(i);
    if (c == 0x1b) {
      ++i;
      if (i >= s.size()) break;
      const unsigned char k = byte(i++);
      if (k == '[') {  // control sequence: parameters, then one final byte
        while (i < s.size() && (byte(i) < 0x40 || byte(i) > 0x7e)) ++i;
        if (i < s.size()) ++i;
      } else if (k == ']' || k == 'P' || k == '_' || k == '^' || k == 'X') {
        // string sequence up to BEL or ST
        while (i < s.size() && byte(i) != 0x07 &&
               !(byte(i) == 0x1b && i + 1 < s.size() && s[i + 1] == '\\'))
          ++i;
        if (i < s.size()) i += byte(i) == 0x07 ? 1 : 2;
      } else if (k >= 0x20 && k <= 0x2f) {  // intermediates, then a final byte
        while (i < s.size() && byte(i) >= 0x20 && byte(i) <= 0x2f) ++i;
        if (i < s.size()) ++i;
      }
      continue;
    }
    // C1 controls arrive as U+0080..U+009F, two bytes in UTF-8.
    if (c == 0xc2 && i + 1 < s.size() && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9f) {
      i += 2;
      continue;
    }
    if (c < 0x20 || c == 0x7f) {
      if (c == '\t') out += ' ';
      ++i;
      continue;
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

void print_client_event(std::string_view line) {
  if (!should_print_client_event(line)) return;
  const std::string text = printable(util::trim_white_space(line));
  if (text.empty()) return;
  std::cout << "\x1b[90m[orchestrator client] " << text << "\x1b[0m\n" << std::flush;
}

}  // namespace vesk::repl::commands::orchestrator::server
