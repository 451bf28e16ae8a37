// The gate in front of every route: Host, Origin and the declared type of POST bodies.
#include "win-tarvo-server/runtime/request_gate.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>

#include "win-tarvo-server/api/json_writer.h"
#include "win-tarvo-server/runtime/server_routes.h"
#include "win-tarvo-server/runtime/server_run.h"

namespace quon {
namespace {

// Decides from a request's headers, method and path whether it may go on to its route.
// gate_request runs its checks in a fixed order (Host, Origin, declared length, then the type of a
// POST body), and the first refusal ends the run with a status and a message. gate_error_body
// turns such a verdict into JSON. The small helpers cut header text down to a bare lower-case host
// or media type, so that comparisons are exact matches. No state is kept between requests.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The host part of "host", "host:port", "[v6]" or "[v6]:port", without brackets; a text that
// is none of these comes back whole, so that it matches nothing but itself.
std::string host_part(std::string_view authority) {
  // For "[::1]:8765" the closing bracket is at index 4, so substr(1, 3) gives "::1". With "[::1]x"
  // the text after the bracket is no port, so the whole text comes back and cannot pass as "::1".
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::string(authority);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::string(authority);
    return std::string(authority.substr(1, close - 1));
  }
  const size_t colon = authority.find(':');
  // Only a single colon separates a port. Two or more mean an IPv6 address without brackets:
  // "fd00::5" stays whole instead of being cut to "fd00".
  if (colon != std::string_view::npos && authority.find(':', colon + 1) == std::string_view::npos) {
    return std::string(authority.substr(0, colon));
  }
  return std::string(authority);
}

bool wildcard(const std::string& bound) {
  return bound.empty() || bound == "0.0.0.0" || bound == "::";
}

bool loopback(const std::string& host) { return is_loopback_host(host); }

bool has_body(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  const std::string length = std::string(trim(req.get_header_value("Content-Length")));
  // A length made up only of zeros counts as no body, so a POST with "Content-Length: 0" needs no
  // type.
  return !length.empty() && length.find_first_not_of('0') != std::string::npos;
}

// A declared length beyond the limit, told before the library reads (and so waits for) the
// body; a length that is no plain number is left to the library.
bool declares_too_long(const httplib::Request& req, size_t limit) {
  const std::string length = std::string(trim(req.get_header_value("Content-Length")));
  if (length.empty() || length.find_first_not_of("0123456789") != std::string::npos) return false;
  // Leading zeros do not count as digits; for a length of zeros only, min turns npos into the size
  // and digits becomes 0. At most 19 digits then reach stoull, and the largest such number is
  // below 2^64, so the conversion cannot overflow and throw.
  const size_t digits = length.size() - std::min(length.find_first_not_of('0'), length.size());
  if (digits > 19) return true;
  return std::stoull(length) > limit;
}

}  // namespace

bool host_header_allowed(std::string_view host, const std::string& bound_host,
                         const std::string& local_addr) {
  const std::string name = lower(host_part(trim(host)));
  // A blank header passes, but a text such as ":8765", whose host part is empty, is refused.
  if (name.empty()) return trim(host).empty();
  if (loopback(name)) return true;
  const std::string bound = lower(host_part(bound_host));
  // On a named bind the answer is final here; the local address counts only for a wildcard bind.
  if (!wildcard(bound)) return name == bound;
  return !local_addr.empty() && name == lower(local_addr);
}

bool origin_allowed(std::string_view origin) {
  const std::string o = lower(trim(origin));
  std::string_view rest;
  for (std::string_view scheme : {"http://", "https://"}) {
    // rest is a view into o, so o must outlive it. A text with neither scheme, such as "null",
    // leaves rest empty and is refused below.
    if (o.rfind(scheme, 0) == 0) rest = std::string_view(o).substr(scheme.size());
  }
  if (rest.empty() || rest.find('/') != std::string_view::npos ||
      rest.find('@') != std::string_view::npos) {
    return false;
  }
  return loopback(host_part(rest));
}

bool is_json_media_type(std::string_view content_type) {
  // Parameters are cut off first, so "text/plain; charset=application/json" is judged as
  // "text/plain".
  std::string_view type = content_type.substr(0, content_type.find(';'));
  return lower(trim(type)) == "application/json";
}

bool is_multipart_form_type(std::string_view content_type) {
  const size_t semi = content_type.find(';');
  const std::string_view type =
      semi == std::string_view::npos ? content_type : content_type.substr(0, semi);
  return lower(trim(type)) == "multipart/form-data";
}

GateVerdict gate_request(const httplib::Request& req, const std::string& bound_host) {
  const bool has_host = req.has_header("Host");
  // A repeated Host is refused outright, because get_header_value returns just one of the values
  // and the other would go unjudged.
  if (has_host &&
      (req.get_header_value_count("Host") != 1 ||
       !host_header_allowed(req.get_header_value("Host"), bound_host, req.local_addr))) {
    return {403, "requests must name this server by its address or as localhost (Host: " +
                     req.get_header_value("Host") + ")"};
  }
  if (req.has_header("Origin") && !origin_allowed(req.get_header_value("Origin"))) {
    return {403,
            "cross-origin requests are refused (Origin: " + req.get_header_value("Origin") + ")"};
  }
  // Stands outside the POST branch, so a GET that declares too long a body is refused too.
  if (declares_too_long(req, kMaxRequestBodyBytes)) {
    return {413, "request body of " + std::string(trim(req.get_header_value("Content-Length"))) +
                     " bytes is larger than the server accepts (" +
                     std::to_string(kMaxRequestBodyBytes) + " bytes)"};
  }
  if (req.method == "POST") {
    const bool typed = req.has_header("Content-Type");
    // The transcription route takes its upload as a multipart form; it switches nothing and
    // writes no file the client names, and a foreign page's post still fails on its Origin.
    if (typed && req.path == kUploadPath &&
        is_multipart_form_type(req.get_header_value("Content-Type"))) {
      return {};
    }
    // A declared type must be JSON even when there is no body; a missing type is accepted only
    // when has_body finds none.
    if ((typed && !is_json_media_type(req.get_header_value("Content-Type"))) ||
        (!typed && has_body(req))) {
      return {415, "POST bodies must be sent as application/json" +
                       (typed ? " (Content-Type: " + req.get_header_value("Content-Type") + ")"
                              : std::string(" (no Content-Type)"))};
    }
  }
  return {};
}

std::string gate_error_body(const GateVerdict& verdict) {
  const char* code = verdict.status == 415   ? "unsupported_media_type"
                     : verdict.status == 413 ? "payload_too_large"
                     : verdict.status == 400 ? "bad_request"
                     : verdict.status == 431 ? "request_header_too_large"
                                             : "forbidden";
  // The message can repeat header text sent by the client, so it is escaped to keep a quote in it
  // from ending the JSON string early.
  return "{\"error\":{\"message\":\"" + json_escape(verdict.message) +
         "\",\"type\":\"invalid_request_error\",\"code\":\"" + code + "\"}}";
}

}  // namespace quon
