// The HTTP server module: the serve routes' plain requests and replies carried over the HTTP
// server library. Built as a shared module of its own (see transport.h), so the library and
// what it links are loaded only by a `vesk serve` that listens on a port.
#include <httplib.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>

#include "vesk/serve/transport.h"

namespace vesk::serve::web {
namespace {

// Every connection on a task of its own, so that open event streams, which hold theirs for as
// long as the client stays, never leave the other routes without a worker.
class TaskPerConnection final : public httplib::TaskQueue {
 public:
  explicit TaskPerConnection(std::function<void(std::function<void()>)> spawn)
      : spawn_(std::move(spawn)) {}

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      ++running_;
    }
    spawn_([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mutex_);
      if (--running_ == 0) idle_.notify_all();
    });
  }
  void shutdown() override {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  std::function<void(std::function<void()>)> spawn_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

Request to_request(const httplib::Request& from) {
  Request r;
  r.method = from.method;
  r.path = from.path;
  r.target = from.target;
  r.body = from.body;
  for (const auto& [name, value] : from.headers) r.headers.emplace(name, value);
  for (const auto& [name, value] : from.params) r.params.emplace(name, value);
  return r;
}

class DataSinkAdapter final : public Sink {
 public:
  explicit DataSinkAdapter(httplib::DataSink& sink) : sink_(sink) {}
  bool write(std::string_view bytes) override { return sink_.write(bytes.data(), bytes.size()); }
  void done() override { sink_.done(); }

 private:
  httplib::DataSink& sink_;
};

void to_response(Response& from, httplib::Response& res) {
  res.status = from.status;
  for (auto& [name, value] : from.headers) res.set_header(name, value);
  if (from.chunks) {
    res.set_chunked_content_provider(
        from.content_type, [source = std::move(from.chunks)](std::size_t, httplib::DataSink& sink) {
          DataSinkAdapter adapter(sink);
          return source(adapter);
        });
  } else if (!from.content_type.empty()) {
    res.set_content(from.body, from.content_type);
  } else {
    res.body = std::move(from.body);
  }
}

httplib::Server::Handler wrap(Handler handler) {
  return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    const Request request = to_request(req);
    Response reply;
    handler(request, reply);
    to_response(reply, res);
  };
}

class HttpListener final : public Listener {
 public:
  bool bind(const ListenOptions& options) {
    server_.new_task_queue = [spawn = options.spawn] { return new TaskPerConnection(spawn); };
    server_.set_payload_max_length(options.payload_max);
    // The library's default adds SO_REUSEPORT, under which a second server would share the
    // port instead of failing to bind it.
    server_.set_socket_options([this](socket_t sock) {
      const int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      bound_socket_ = sock;
    });
    if (!server_.bind_to_port(options.host, options.port)) return false;
    // The library listens with a queue of a few connections, so a burst of clients waits out
    // SYN retries of a second and more; listening again only lengthens the queue.
    if (bound_socket_ >= 0 && options.backlog > 0) ::listen(bound_socket_, options.backlog);
    return true;
  }

  bool serve(Routes routes) override {
    if (routes.before) {
      server_.set_pre_routing_handler(
          [before = std::move(routes.before)](const httplib::Request& req, httplib::Response& res) {
            Response reply;
            if (!before(to_request(req), reply)) return httplib::Server::HandlerResponse::Unhandled;
            to_response(reply, res);
            return httplib::Server::HandlerResponse::Handled;
          });
    }
    for (Routes::Route& r : routes.routes) {
      auto h = wrap(std::move(r.handler));
      if (r.method == "GET")
        server_.Get(r.pattern, std::move(h));
      else if (r.method == "POST")
        server_.Post(r.pattern, std::move(h));
      else if (r.method == "PUT")
        server_.Put(r.pattern, std::move(h));
      else if (r.method == "DELETE")
        server_.Delete(r.pattern, std::move(h));
      else if (r.method == "PATCH")
        server_.Patch(r.pattern, std::move(h));
      else if (r.method == "OPTIONS")
        server_.Options(r.pattern, std::move(h));
    }
    return server_.listen_after_bind();
  }

 private:
  httplib::Server server_;
  socket_t bound_socket_ = -1;
};

std::unique_ptr<Listener> bind(const ListenOptions& options) {
  auto listener = std::make_unique<HttpListener>();
  if (!listener->bind(options)) return nullptr;
  return listener;
}

const Transport kTransport{kAbi, &bind};

}  // namespace
}  // namespace vesk::serve::web

extern "C" __attribute__((visibility("default"))) const vesk::serve::web::Transport*
vesk_serve_http_transport() {
  return &vesk::serve::web::kTransport;
}
