// HTTP client on libcurl: one easy handle per exchange inside its own multi handle, driven on
// the caller's thread so that a stop request can wake the wait and close the connection at once.
// The library is opened when the first client is created (curl_lib.h).
#include "vesk/util/http/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string>

#include "vesk/util/http/curl_lib.h"

namespace vesk::http {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool is_token_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

// The header's name is quoted in the error, never its value.
Result<void> check_header(const Header& h) {
  bool name_ok = !h.name.empty() && std::all_of(h.name.begin(), h.name.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
  if (!name_ok) return fail(Error::http("invalid header name `" + h.name + "`"));
  for (char c : h.value) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 32 && b != '\t') || b == 127) {
      return fail(Error::http("invalid value for header `" + h.name + "`"));
    }
  }
  return {};
}

struct GlobalInit {
  const curl::Api* lib = nullptr;
  std::string why;  // set when the library could not be opened or set up
};

const GlobalInit& global_init() {
  static const GlobalInit init = [] {
    GlobalInit g;
    std::string why;
    const curl::Api* lib = curl::api(&why);
    if (lib == nullptr) {
      g.why = "cannot load the HTTP library (" + std::string(curl::kLibraryName) + "): " + why;
    } else if (CURLcode c = lib->global_init(CURL_GLOBAL_DEFAULT); c != CURLE_OK) {
      g.why = std::string("failed to set up the HTTP library: ") + lib->easy_strerror(c);
    } else {
      g.lib = lib;
    }
    return g;
  }();
  return init;
}

// Only reached once a client exists, that is once global_init() succeeded.
const curl::Api& lib() { return *global_init().lib; }

// "host:port" of a URL for messages; the path and query stay out (a query may hold a key).
std::string host_of(const std::string& url) {
  CURLU* u = lib().url();
  std::string out = "the server";
  if (u && lib().url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    if (lib().url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      out = host;
      if (lib().url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        out += ':';
        out += port;
      }
    }
    lib().free(host);
    lib().free(port);
  }
  lib().url_cleanup(u);
  return out;
}

// The URL's host (brackets kept for IPv6) and port, the scheme's default when none is written.
bool host_and_port(const std::string& url, std::string& host, long& port) {
  CURLU* u = lib().url();
  bool ok = false;
  if (u && lib().url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* h = nullptr;
    char* p = nullptr;
    if (lib().url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK &&
        lib().url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      host = h;
      port = std::strtol(p, nullptr, 10);
      ok = true;
    }
    lib().free(h);
    lib().free(p);
  }
  lib().url_cleanup(u);
  return ok;
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return s;
}

// A numeric address in its one canonical text form; empty when it is not numeric.
std::string canonical_address(const void* raw, int family) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(family, raw, buf, sizeof buf) == nullptr) return {};
  return buf;
}

std::string canonical_address(const std::string& text) {
  in_addr a4{};
  if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) return canonical_address(&a4, AF_INET);
  in6_addr a6{};
  if (::inet_pton(AF_INET6, text.c_str(), &a6) == 1) return canonical_address(&a6, AF_INET6);
  return {};
}

// The addresses a pinned exchange may connect to, checked as each socket is opened.
struct Vetted {
  std::vector<std::string> addresses;  // canonical text
  long port = 0;
  std::string refused;  // the first address turned away
};

curl_socket_t open_vetted_socket(void* user, curlsocktype, curl_sockaddr* a) {
  auto* v = static_cast<Vetted*>(user);
  std::string text;
  long port = -1;
  if (a->family == AF_INET && a->addrlen >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a->addr);
    text = canonical_address(&in->sin_addr, AF_INET);
    port = ntohs(in->sin_port);
  } else if (a->family == AF_INET6 && a->addrlen >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a->addr);
    text = canonical_address(&in6->sin6_addr, AF_INET6);
    port = ntohs(in6->sin6_port);
  }
  const bool ok = !text.empty() && port == v->port &&
                  std::find(v->addresses.begin(), v->addresses.end(), text) != v->addresses.end();
  if (!ok) {
    if (v->refused.empty()) v->refused = text.empty() ? "an address of another family" : text;
    return CURL_SOCKET_BAD;
  }
  return ::socket(a->family, a->socktype, a->protocol);
}

struct Exchange {
  const StreamCallbacks* callbacks = nullptr;
  ResponseHead head;
  bool head_delivered = false;
  bool stopped = false;
  bool connected = false;
  bool following = false;  // libcurl follows redirects: a 3xx with a Location is not the answer
  Clock::time_point last_activity;
  curl_off_t uploaded = 0;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::exception_ptr thrown;

  // Runs a caller's callback; an exception must not unwind through libcurl, so it is kept and
  // rethrown once the transfer is torn down. Time spent in the callback is not the peer's
  // silence, so the idle clock restarts when it returns. False when the caller asked to stop.
  template <class F>
  bool call(F&& f) {
    bool go_on = false;
    try {
      go_on = f();
    } catch (...) {
      thrown = std::current_exception();
    }
    last_activity = Clock::now();
    if (!go_on) stopped = true;
    return go_on;
  }

  bool deliver_head() {
    head_delivered = true;
    if (!callbacks->on_head) return true;
    return call([&] { return callbacks->on_head(head); });
  }
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

size_t on_header_line(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * n;
  x->last_activity = Clock::now();
  if (x->head_delivered) return len;  // trailers of a chunked body
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an earlier block was an informational answer.
    x->head = ResponseHead{};
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long status = 0;
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        status = status * 10 + (line[i] - '0');
      }
      x->head.status = status;
    }
  } else if (line.empty()) {
    const bool followed = x->following && x->head.status >= 300 && x->head.status < 400 &&
                          x->head.header("Location").has_value();
    if ((x->head.status >= 200 || x->head.status < 100) && !followed) {
      if (!x->deliver_head()) return 0;
    }
  } else if ((line.front() == ' ' || line.front() == '\t') && !x->head.headers.empty()) {
    auto& last = x->head.headers.back().value;  // folded continuation line
    last += ' ';
    last += trim(line);
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    x->head.headers.push_back(Header{std::string(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1)))});
  }
  return len;
}

size_t on_body_bytes(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * n;
  x->last_activity = Clock::now();
  if (!x->head_delivered && !x->deliver_head()) return 0;
  if (x->callbacks->on_body &&
      !x->call([&] { return x->callbacks->on_body(std::string_view(data, len)); })) {
    return 0;
  }
  return len;
}

// The idle clock starts once the connection stands, so the connect time-out alone governs
// connecting.
int on_connected(void* user, char*, char*, int, int) {
  auto* x = static_cast<Exchange*>(user);
  x->connected = true;
  x->last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// A large request body going out counts as activity for the idle clock.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* x = static_cast<Exchange*>(user);
  if (ulnow != x->uploaded) {
    x->uploaded = ulnow;
    x->last_activity = Clock::now();
  }
  return 0;
}

// Owns the handles; the order of clean-up closes the connection with the multi handle.
struct Handles {
  CURLM* multi = lib().multi_init();
  CURL* easy = lib().easy_init();
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  bool added = false;
  ~Handles() {
    if (added) lib().multi_remove_handle(multi, easy);
    if (easy) lib().easy_cleanup(easy);
    if (multi) lib().multi_cleanup(multi);
    lib().slist_free_all(headers);
    lib().slist_free_all(resolve);
  }
};

bool append_header(curl_slist*& list, const std::string& line) {
  curl_slist* next = lib().slist_append(list, line.c_str());
  if (!next) return false;
  list = next;
  return true;
}

std::string ms_text(milliseconds d) { return std::to_string(d.count()) + " ms"; }

}  // namespace

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

Result<Client> Client::create(ClientOptions options) {
  if (const GlobalInit& g = global_init(); g.lib == nullptr) return fail(Error::http(g.why));
  for (const auto& h : options.default_headers) {
    if (auto ok = check_header(h); !ok) return fail(ok.error());
  }
  return Client(std::move(options));
}

Result<StreamEnd> Client::stream(const Request& request, const StreamCallbacks& callbacks,
                                 std::stop_token stop) const {
  for (const auto& h : request.headers) {
    if (auto ok = check_header(h); !ok) return fail(ok.error());
  }
  if (stop.stop_requested()) return StreamEnd::Cancelled;
  if (options_.total_timeout && options_.total_timeout->count() <= 0) {
    return fail(Error::http("request timed out after 0 ms"));
  }

  Vetted vetted;
  if (request.pin) {
    const Pin& pin = *request.pin;
    std::string host;
    long port = 0;
    if (!host_and_port(request.url, host, port)) {
      return fail(Error::http("cannot read the host of the request URL"));
    }
    if (lower(host) != lower(pin.host) || port != long(pin.port)) {
      return fail(Error::http("request to " + host_of(request.url) + " is not pinned to " +
                              pin.host + ":" + std::to_string(pin.port)));
    }
    for (const std::string& a : pin.addresses) {
      std::string c = canonical_address(a);
      if (c.empty()) return fail(Error::http("pinned address `" + a + "` is not numeric"));
      vetted.addresses.push_back(std::move(c));
    }
    if (vetted.addresses.empty()) return fail(Error::http("no address to connect to"));
    vetted.port = port;
  }

  Handles h;
  if (!h.multi || !h.easy) return fail(Error::http("failed to set up an HTTP transfer"));
  if (request.pin && !request.pin->host.starts_with('[')) {
    // The name goes to the vetted addresses without a lookup. (An IPv6 literal is never looked
    // up; the socket check below holds it to its own address.)
    std::string entry = lower(request.pin->host) + ":" + std::to_string(request.pin->port) + ":";
    for (std::size_t i = 0; i < vetted.addresses.size(); ++i) {
      const std::string& a = vetted.addresses[i];
      if (i > 0) entry += ',';
      entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
    }
    if (!append_header(h.resolve, entry)) return fail(Error::http("out of memory"));
  }
  Exchange x;
  x.callbacks = &callbacks;
  CURL* e = h.easy;

  bool has_content_type = false, has_expect = false;
  bool headers_ok = true;
  auto add = [&](const Header& hd) {
    has_content_type |= iequals(hd.name, "Content-Type");
    has_expect |= iequals(hd.name, "Expect");
    // "Name:" alone would make libcurl drop the header; "Name;" sends it empty.
    headers_ok &=
        append_header(h.headers, hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
  };
  for (const auto& hd : options_.default_headers) add(hd);
  for (const auto& hd : request.headers) add(hd);
  // libcurl would otherwise label a body as a form and hold large bodies back for a
  // "100 Continue" that many servers never send.
  if (!has_content_type) headers_ok &= append_header(h.headers, "Content-Type:");
  if (!has_expect) headers_ok &= append_header(h.headers, "Expect:");
  if (!headers_ok) return fail(Error::http("out of memory building request headers"));

  lib().easy_setopt(e, CURLOPT_URL, request.url.c_str());
  lib().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  lib().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  lib().easy_setopt(e, CURLOPT_ERRORBUFFER, x.errbuf);
  lib().easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);
  lib().easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header_line);
  lib().easy_setopt(e, CURLOPT_HEADERDATA, &x);
  lib().easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body_bytes);
  lib().easy_setopt(e, CURLOPT_WRITEDATA, &x);
  lib().easy_setopt(e, CURLOPT_PREREQFUNCTION, on_connected);
  lib().easy_setopt(e, CURLOPT_PREREQDATA, &x);
  lib().easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  lib().easy_setopt(e, CURLOPT_XFERINFODATA, &x);
  lib().easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  lib().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(options_.connect_timeout.count()));
  if (request.pin) {
    if (h.resolve) lib().easy_setopt(e, CURLOPT_RESOLVE, h.resolve);
    lib().easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, open_vetted_socket);
    lib().easy_setopt(e, CURLOPT_OPENSOCKETDATA, &vetted);
  }
  // An empty proxy name turns off the proxy variables of the environment. A proxy would make
  // the connection to an address nobody vetted.
  if (request.pin || !options_.proxy_from_environment) lib().easy_setopt(e, CURLOPT_PROXY, "");
  if (options_.follow_redirects && !request.pin) {
    lib().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    lib().easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    x.following = true;
    lib().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (options_.total_timeout) {
    lib().easy_setopt(e, CURLOPT_TIMEOUT_MS, long(options_.total_timeout->count()));
  }
  if (request.method == "HEAD") {
    lib().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && request.body.empty()) {
    lib().easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    lib().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
    lib().easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST")
      lib().easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  if (lib().multi_add_handle(h.multi, e) != CURLM_OK) {
    return fail(Error::http("failed to start an HTTP transfer"));
  }
  h.added = true;

  // Declared after the handles, so it is gone (and no wake-up can be running) before they are
  // cleaned up.
  CURLM* multi = h.multi;
  std::stop_callback wake(stop, [multi] { lib().multi_wakeup(multi); });

  bool idle_expired = false;
  for (;;) {
    if (stop.stop_requested()) return StreamEnd::Cancelled;
    int running = 0;
    CURLMcode mc = lib().multi_perform(h.multi, &running);
    // Unwinding tears the transfer down in order: the wake-up first, then the handles.
    if (x.thrown) std::rethrow_exception(x.thrown);
    if (mc != CURLM_OK) return fail(Error::http(lib().multi_strerror(mc)));
    if (stop.stop_requested()) return StreamEnd::Cancelled;
    if (running == 0) break;
    long wait_ms = 1000;  // libcurl shortens this to its own next deadline
    if (options_.idle_timeout && x.connected) {
      auto left =
          std::chrono::ceil<milliseconds>(x.last_activity + *options_.idle_timeout - Clock::now());
      if (left.count() <= 0) {
        idle_expired = true;
        break;
      }
      wait_ms = std::min<long>(wait_ms, left.count());
    }
    if (CURLMcode mc = lib().multi_poll(h.multi, nullptr, 0, int(wait_ms), nullptr);
        mc != CURLM_OK) {
      return fail(Error::http(lib().multi_strerror(mc)));
    }
  }
  if (idle_expired) {
    return fail(Error::http("no data from " + host_of(request.url) + " for " +
                            ms_text(*options_.idle_timeout) + " (idle time-out)"));
  }

  CURLcode code = CURLE_OK;
  int left = 0;
  while (CURLMsg* m = lib().multi_info_read(h.multi, &left)) {
    if (m->msg == CURLMSG_DONE && m->easy_handle == e) code = m->data.result;
  }
  if (x.stopped) return StreamEnd::Stopped;
  if (code == CURLE_OPERATION_TIMEDOUT) {
    const bool total_first =
        options_.total_timeout && *options_.total_timeout <= options_.connect_timeout;
    if (!x.connected && !total_first) {
      return fail(Error::http("connecting to " + host_of(request.url) + " timed out after " +
                              ms_text(options_.connect_timeout)));
    }
    if (options_.total_timeout) {
      return fail(Error::http("request to " + host_of(request.url) + " timed out after " +
                              ms_text(*options_.total_timeout)));
    }
  }
  if (code != CURLE_OK && !vetted.refused.empty()) {
    return fail(Error::http("refused to connect to " + vetted.refused +
                            ": not a vetted address of " + request.pin->host));
  }
  if (code != CURLE_OK) {
    std::string text = x.errbuf[0] ? std::string(x.errbuf) : lib().easy_strerror(code);
    return fail(Error::http(std::move(text)));
  }
  if (!x.head_delivered) {
    long status = 0;
    lib().easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (x.head.status == 0) x.head.status = status;
    if (!x.deliver_head()) return StreamEnd::Stopped;
  }
  return StreamEnd::Complete;
}

Result<Response> Client::fetch(const Request& request, std::stop_token stop) const {
  Response out;
  StreamCallbacks cb;
  cb.on_head = [&](const ResponseHead& head) {
    out.head = head;
    return true;
  };
  cb.on_body = [&](std::string_view bytes) {
    out.body.append(bytes);
    return true;
  };
  auto end = stream(request, cb, std::move(stop));
  if (!end) return fail(end.error());
  if (*end == StreamEnd::Cancelled) return fail(Error::http("request cancelled"));
  return out;
}

}  // namespace vesk::http
