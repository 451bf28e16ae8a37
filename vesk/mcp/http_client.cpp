/*
 * Carries JSON-RPC to an MCP server as HTTP POSTs. `connect` checks the configuration and fixes
 * URL and headers; `initialize` must come next, because it learns the session id and protocol
 * version that `request_headers` adds to later posts. `send_request` serves both the handshake and
 * ordinary calls: it gathers the answer as it streams in, and the content type decides whether it
 * is read as an event stream or as one JSON object. Failures travel as error strings, and one of
 * those strings also steers the stream reading.
 */
#include "vesk/mcp/http_client.h"

#include <algorithm>
#include <cctype>

namespace vesk::mcp {

namespace {

// Bounds one whole exchange when `send_request` gets no timeout, and also the notification that
// ends the handshake.
constexpr std::chrono::milliseconds kDefaultTimeout{30'000};

// The cast to unsigned char is needed because `std::tolower` is undefined for negative values,
// which bytes above 127 can be as plain char.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Absent, empty and whitespace-only all count as blank. `connect` relies on this to rule out an
// absent url before it dereferences it.
bool blank(const std::optional<std::string>& s) {
  return !s ||
         std::all_of(s->begin(), s->end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Letters, digits and the listed marks may form a header name, so "X-Key" passes and "X Key" or
// "X:Key" does not.
bool token_char(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A substring test on the lowered value, so "Text/Event-Stream; charset=utf-8" counts as a stream.
// A value with a byte outside printable ASCII is treated as no stream, and the body is then read
// as plain JSON.
bool event_stream(const http::ResponseHead& head) {
  auto ct = head.header("Content-Type");
  if (!ct) return false;
  for (unsigned char c : *ct) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return lower(std::string(*ct)).find("text/event-stream") != std::string::npos;
}

}  // namespace

// A code outside the table gives the bare number: 418 becomes "418", with no trailing space.
std::string status_text(long status) {
  static const std::map<long, const char*> kReasons = {{200, "OK"},
                                                       {201, "Created"},
                                                       {202, "Accepted"},
                                                       {204, "No Content"},
                                                       {400, "Bad Request"},
                                                       {401, "Unauthorized"},
                                                       {403, "Forbidden"},
                                                       {404, "Not Found"},
                                                       {405, "Method Not Allowed"},
                                                       {406, "Not Acceptable"},
                                                       {408, "Request Timeout"},
                                                       {409, "Conflict"},
                                                       {415, "Unsupported Media Type"},
                                                       {429, "Too Many Requests"},
                                                       {500, "Internal Server Error"},
                                                       {501, "Not Implemented"},
                                                       {502, "Bad Gateway"},
                                                       {503, "Service Unavailable"},
                                                       {504, "Gateway Timeout"}};
  auto it = kReasons.find(status);
  return std::to_string(status) + (it != kReasons.end() ? std::string(" ") + it->second : "");
}

// Splits an event stream into the payloads of its events. "data:" lines collect in `pending` until
// a blank line joins them with newlines, so "data: a", "data: b" and a blank line give one entry
// "a\nb". Other fields, such as "event:", are passed over.
std::vector<std::string> data_events(const std::string& body) {
  std::vector<std::string> out;
  std::vector<std::string> pending;
  // With nothing pending no entry is made, so repeated blank lines and events without data leave
  // no empty strings behind.
  auto flush = [&] {
    if (pending.empty()) return;
    std::string joined;
    for (std::size_t i = 0; i < pending.size(); ++i) joined += (i ? "\n" : "") + pending[i];
    out.push_back(std::move(joined));
    pending.clear();
  };
  std::size_t pos = 0;
  while (pos <= body.size()) {
    auto nl = body.find('\n', pos);
    const bool last = nl == std::string::npos;
    std::string line = body.substr(pos, last ? std::string::npos : nl - pos);
    // With CRLF line ends a blank line arrives as a lone '\r'; it has to be cut here or the event
    // would never be closed.
    if (!last && !line.empty() && line.back() == '\r') line.pop_back();
    // What follows the final newline is an empty remainder, not a blank line of the stream.
    if (last && line.empty()) break;
    if (line.empty()) {
      flush();
    } else if (line.size() >= 5 && line.starts_with("data:")) {
      std::string v = line.substr(5);
      // Only one space after the colon belongs to the format; further spaces are data.
      if (!v.empty() && v.front() == ' ') v.erase(0, 1);
      pending.push_back(std::move(v));
    }
    if (last) break;
    pos = nl + 1;
  }
  // Keeps the last event when the body ends without its closing blank line.
  flush();
  return out;
}

// Events that are not JSON objects, notifications without an id and replies to other ids are
// skipped. The id must be a JSON integer: "2" as a string does not match 2.
Res<Json> sse_response(const std::string& body, std::int32_t id) {
  for (const std::string& ev : data_events(body)) {
    Json j = Json::parse(ev, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    auto i = j.find("id");
    if (i != j.end() && i->is_number_integer() && i->get<std::int64_t>() == id)
      return jsonrpc_result(j);
  }
  // `send_request` compares the start of this text to learn that the reply has not arrived yet, so
  // the two wordings must change together.
  return std::unexpected("HTTP MCP sse: no JSON-RPC response with id " + std::to_string(id) +
                         " in stream");
}

std::map<std::string, std::string> auth_headers(const McpServerConfig& cfg) {
  auto h = cfg.headers;
  if (cfg.auth_token && !h.contains("Authorization"))
    h["Authorization"] = "Bearer " + *cfg.auth_token;
  return h;
}

// The two settings agree only when the header is exactly "Bearer " plus the token; with token
// "abc", "bearer abc" is a conflict. If either one is absent there is nothing to conflict.
std::optional<std::string> auth_conflicts(const McpServerConfig& cfg) {
  if (!cfg.auth_token) return std::nullopt;
  auto it = cfg.headers.find("Authorization");
  if (it == cfg.headers.end() || it->second == "Bearer " + *cfg.auth_token) return std::nullopt;
  // Neither the header's value nor the token is shown, not even in part.
  return std::string("Authorization header (value hidden) conflicts with auth_token bearer");
}

// Lists header names only, never their values.
std::vector<std::string> auth_diagnostics(const McpServerConfig& cfg) {
  if (!cfg.url) return {"transport: stdio (no HTTP auth headers sent)"};
  std::vector<std::string> out{"transport: HTTP (" + *cfg.url + ")"};
  if (auto c = auth_conflicts(cfg)) out.push_back("conflict: " + *c);
  if (cfg.auth_token || !cfg.headers.empty()) {
    std::string names;
    for (const auto& [k, v] : auth_headers(cfg)) names += (names.empty() ? "" : ", ") + k;
    out.push_back("auth headers: " + names);
  } else {
    out.push_back("auth: not configured (HTTP may fail on protected endpoints)");
  }
  return out;
}

Res<void> refresh_oauth_token() {
  return std::unexpected(std::string("OAuth token refresh is not implemented"));
}

// Validates and prepares but posts nothing; the first request to the server is made by
// `initialize`.
Res<std::unique_ptr<HttpMcpClient>> HttpMcpClient::connect(const McpServerConfig& cfg) {
  if (blank(cfg.url)) return std::unexpected(std::string("HTTP server requires url"));
  if (auto c = auth_conflicts(cfg)) return std::unexpected(*c);
  // The constructor is private, so `std::make_unique` could not call it.
  std::unique_ptr<HttpMcpClient> c(new HttpMcpClient());
  http::ClientOptions o;
  o.total_timeout = kDefaultTimeout;
  auto client = http::Client::create(o);
  if (!client) return std::unexpected("HTTP client: " + client.error().message());
  c->client_ = std::move(*client);
  for (const auto& [name, value] : auth_headers(cfg)) {
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](unsigned char ch) { return token_char(ch); }))
      return std::unexpected("bad header name '" + name + "': invalid HTTP header name");
    // Tab and bytes above 127 may pass. Other control characters are refused, CR and LF among
    // them, since those would end the header line early.
    for (unsigned char ch : value) {
      if (ch <= 8 || (ch >= 10 && ch <= 31) || ch == 127)
        return std::unexpected("bad header value for '" + name + "': failed to parse header value");
    }
    // Names that differ only in case share one entry, and the later one wins. "Authorization"
    // sorts before "authorization", so a configured lower-case header replaces the bearer added
    // from the token.
    auto same = std::find_if(c->headers_.begin(), c->headers_.end(),
                             [&](const http::Header& h) { return lower(h.name) == lower(name); });
    if (same != c->headers_.end())
      same->value = value;
    else
      c->headers_.push_back({name, value});
  }
  c->url_ = *cfg.url;
  return c;
}

// Built anew for each post, because the session id and version become known during the handshake;
// the first `initialize` carries neither.
http::Headers HttpMcpClient::request_headers() const {
  http::Headers h = headers_;
  h.push_back({"Content-Type", "application/json"});
  // The reference servers refuse a POST that does not accept both answer forms.
  h.push_back({"Accept", "application/json, text/event-stream"});
  if (session_id_) h.push_back({"Mcp-Session-Id", *session_id_});
  if (protocol_) h.push_back({"MCP-Protocol-Version", *protocol_});
  return h;
}

namespace {
// A server that restarted no longer knows our session: the transport answers 404, and the
// reference servers 400 with a body about the session id ("No valid session ID provided").
bool stale_session(int status, std::string_view body) {
  if (status == 404) return true;
  if (status != 400) return false;
  std::string lowered(body);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered.find("session") != std::string::npos;
}
}  // namespace

// Posts one request and waits for its answer. Failures are sorted in a fixed order: no response
// head, a broken event stream, a status outside 2xx, then the body.
Res<Json> HttpMcpClient::send_request(std::int32_t id, const std::string& method,
                                      const Json& params,
                                      std::optional<std::chrono::milliseconds> timeout) {
  http::Request req;
  req.method = "POST";
  req.url = url_;
  req.headers = request_headers();
  req.body = Json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}}.dump();
  const http::Client* client = &*client_;
  std::optional<http::Client> timed;
  // The timeout belongs to the client, so a call with its own bound gets a temporary client with
  // otherwise equal options. `timed` is declared outside the block because `client` points into it
  // during the stream.
  if (timeout) {
    http::ClientOptions o = client_->options();
    o.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(*timeout);
    auto t = http::Client::create(o);
    if (!t) return std::unexpected("HTTP client: " + t.error().message());
    timed = std::move(*t);
    client = &*timed;
  }
  http::ResponseHead head;
  std::string body;
  bool sse = false;
  std::optional<Res<Json>> found;
  http::StreamCallbacks cb;
  cb.on_head = [&](const http::ResponseHead& h) {
    head = h;
    sse = event_stream(h);
    return true;
  };
  cb.on_body = [&](std::string_view chunk) {
    body.append(chunk);
    if (!sse || head.status < 200 || head.status > 299) return true;
    // The stream may stay open after the reply; stop once it is in.
    const auto end = body.rfind("\n\n");
    if (end == std::string::npos) return true;
    auto r = sse_response(body.substr(0, end + 2), id);
    // Any outcome except "no such id yet" settles the call, including an error the server sent for
    // this id. Returning false stops the stream.
    if (r || !r.error().starts_with("HTTP MCP sse: no JSON-RPC")) {
      found = std::move(r);
      return false;
    }
    return true;
  };
  auto end = client->stream(req, cb);
  if (!end) {
    if (head.status == 0) return std::unexpected("HTTP MCP POST: " + end.error().message());
    if (sse) return std::unexpected("HTTP MCP sse read: " + end.error().message());
  }
  if (head.status < 200 || head.status > 299) {
    // Nothing sets this flag back; a new session needs a new client.
    if (session_id_ && stale_session(head.status, body)) session_lost_ = true;
    return std::unexpected("HTTP MCP status " + status_text(head.status));
  }
  // Taken after the status check, so a refused handshake leaves the stored id as it was.
  if (method == "initialize") {
    if (auto sid = head.header("Mcp-Session-Id")) session_id_ = std::string(*sid);
  }
  if (sse) {
    if (found) return *found;
    if (!end) return std::unexpected("HTTP MCP sse read: " + end.error().message());
    return sse_response(body, id);
  }
  if (!end) return std::unexpected("HTTP MCP json: " + end.error().message());
  Json j;
  try {
    j = Json::parse(body);
  } catch (const std::exception& e) {
    return std::unexpected("HTTP MCP json: " + std::string(e.what()));
  }
  return jsonrpc_result(j);
}

// Request, version agreement, notification, in that order: `protocol_` must be set before
// `request_headers` runs again, so that the notification already carries session id and version.
Res<void> HttpMcpClient::initialize() {
  auto r = send_request(next_id_.fetch_add(1), "initialize", initialize_params(), std::nullopt);
  if (!r) return std::unexpected(r.error());
  // A version that is absent or not a string stays empty, and `negotiate` decides what that means.
  std::optional<std::string> offered;
  if (r->is_object()) {
    if (auto v = r->find("protocolVersion"); v != r->end() && v->is_string()) offered = *v;
  }
  auto agreed = negotiate(kProtocolVersion, offered);
  if (!agreed) return std::unexpected(agreed.error());
  protocol_ = *agreed;
  http::Request req;
  req.method = "POST";
  req.url = url_;
  req.headers = request_headers();
  req.body =
      Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", Json::object()}}
          .dump();
  // A notification has no id and gets no JSON-RPC reply, so only the status is judged; 202 with an
  // empty body is a success.
  auto resp = client_->fetch(req);
  if (!resp) return std::unexpected("HTTP MCP notify: " + resp.error().message());
  if (resp->head.status < 200 || resp->head.status > 299)
    return std::unexpected("HTTP MCP notify status " + status_text(resp->head.status));
  return {};
}

}  // namespace vesk::mcp
