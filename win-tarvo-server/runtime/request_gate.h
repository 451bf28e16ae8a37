// The gate every request passes before its route: a web page the user visits can make the
// browser send requests to this machine's loopback ports, either directly (its Origin shows the
// page) or through a name of its own that it points at 127.0.0.1 (its Host shows the name).
// Such requests would switch the served model or write files, so they are refused, and POST
// bodies must be declared JSON: a browser sends a plain-text or form body cross-site without
// asking the server first, but never a JSON one. The transcription upload alone may be a
// multipart form.
#pragma once

#include <string>
#include <string_view>

namespace httplib {
struct Request;
}  // namespace httplib

namespace quon {

struct GateVerdict {
  int status = 0;  // 0: the request passes; else 403, 413 or 415
  std::string message;
};

// `bound_host` is the address the server listens on. A Host header passes when it names that
// address, "localhost" or a loopback address; on a wildcard bind also the address the
// connection arrived at (`local_addr`). A missing Host passes: browsers always send one.
bool host_header_allowed(std::string_view host, const std::string& bound_host,
                         const std::string& local_addr);
// An Origin of a loopback page ("http://127.0.0.1:3000", "http://localhost", "http://[::1]").
bool origin_allowed(std::string_view origin);
// "application/json", with any parameters, in any letter case.
bool is_json_media_type(std::string_view content_type);
// "multipart/form-data", with any parameters, in any letter case.
bool is_multipart_form_type(std::string_view content_type);
// The one path whose POST may carry a multipart form (the transcription upload).
inline constexpr const char* kUploadPath = "/v1/audio/transcriptions";

// Also refuses with 413, before the body is read, a Content-Length beyond the body limit
// (kMaxRequestBodyBytes).
GateVerdict gate_request(const httplib::Request& req, const std::string& bound_host);

// The error body of a refusal, in the shape the OpenAI clients read; also of the listener's own
// refusals of a request it cannot frame (400) or whose header is too large (431).
std::string gate_error_body(const GateVerdict& verdict);

}  // namespace quon
