// Loopback ports for tests: one free for a server the test is about to start, one that refuses
// connections for as long as the test needs it, and a lock over the fixed local-server ports.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace testkit {

// Binds the TCP socket fd to a port the system picks on 127.0.0.1 and returns the port.
inline int bind_loopback(int fd) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A loopback port nothing is bound to right now, for a server the test starts next (another
// process may still take it first; the test's server then fails to bind).
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int port = bind_loopback(fd);
  ::close(fd);
  return port;
}

// A loopback port that refuses connections: bound but never listening while the object lives,
// so no other test running alongside can take it and leave a connection hanging (a port found
// free and closed again, as above, can be reused by anyone at once).
class RefusedPort {
 public:
  RefusedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)), port_(bind_loopback(fd_)) {}
  ~RefusedPort() { ::close(fd_); }
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;

  int port() const { return port_; }
  std::string str() const { return std::to_string(port_); }

 private:
  int fd_;
  int port_;
};

// The local servers' fixed ports (Ollama's 11434, LM Studio's 1234, 8000, 8080, 8765) are the
// machine's, not a test's: a test that serves fakes on them, and a test whose program probes
// them, hold this lock (an exclusive `flock` that other test processes wait for), so one never
// sees the other's fakes. The kernel lets go of it when a test process dies.
class LocalServerPortsLock {
 public:
  LocalServerPortsLock()
      : fd_(::open("/tmp/qeta-local-server-ports.lock", O_RDWR | O_CREAT, 0666)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~LocalServerPortsLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  LocalServerPortsLock(const LocalServerPortsLock&) = delete;
  LocalServerPortsLock& operator=(const LocalServerPortsLock&) = delete;

 private:
  int fd_;
};

// A fixed port that the program under test itself listens on (the orchestrator's 48990): tests
// that need it take this exclusive lock, and check that the port is free before they start. The
// lock is not inherited: a client the test starts must not hold it past the test.
class FixedPortLock {
 public:
  explicit FixedPortLock(int port)
      : fd_(::open(("/tmp/qeta-port-" + std::to_string(port) + ".lock").c_str(),
                   O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FixedPortLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FixedPortLock(const FixedPortLock&) = delete;
  FixedPortLock& operator=(const FixedPortLock&) = delete;

 private:
  int fd_;
};

// A socket that listens on 127.0.0.1:`port` and accepts nothing: a connect to it succeeds, as
// to a server that is up, for code that checks the port before it asks a stand-in program.
class LoopbackListener {
 public:
  explicit LoopbackListener(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::listen(fd_, 16) == 0;
  }
  ~LoopbackListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// True when nothing listens on 127.0.0.1:`port` and it can be bound right now.
inline bool loopback_port_free(int port) { return LoopbackListener(port).ok(); }

}  // namespace testkit
