// For tests only: an HTTP server on one chosen address of 127.0.0.0/8 (Linux routes the whole
// block to the loopback device), so that a test resolver can give one name several addresses
// with a different server behind each. It keeps every request it was sent.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vesk::http::testing {

struct Seen {
  std::string method;
  std::string path;   // without the query
  std::string query;  // the raw text after "?"
  std::string host;   // the Host header
  httplib::Headers headers;
};

class LoopbackServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Listens on `address` at `port` (0: one the system picks) and answers with `handler`.
  LoopbackServer(std::string address, Handler handler, int port = 0)
      : address_(std::move(address)), handler_(std::move(handler)) {
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        std::string query;
        auto q = req.target.find('?');
        if (q != std::string::npos) query = req.target.substr(q + 1);
        seen_.push_back({req.method, req.path, query, req.get_header_value("Host"), req.headers});
      }
      handler_(req, res);
    };
    server_.Get(".*", serve);
    server_.Post(".*", serve);
    port_ = port == 0 ? server_.bind_to_any_port(address_) : port;
    if (port != 0 && !server_.bind_to_port(address_, port)) port_ = -1;
    if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing to a server not yet running, and the destructor would then wait.
    while (thread_.joinable() && !server_.is_running()) std::this_thread::yield();
  }
  ~LoopbackServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  const std::string& address() const { return address_; }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

 private:
  std::string address_;
  Handler handler_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

}  // namespace vesk::http::testing
