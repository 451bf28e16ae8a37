// The `web_fetch` tool: one HTTP GET of a page or document, its text returned to the model.
// Same-host (and "www." twin) redirects are followed by the tool, at most 10; other redirects
// are reported for a new call. Every host is vetted before it is contacted, and the connection
// goes only to the addresses that were vetted for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "vesk/sandbox/egress.h"
#include "vesk/tool/tool.h"
#include "vesk/util/http/client.h"

namespace vesk::tool::web_fetch {

inline constexpr int kMaxRedirects = 10;
inline constexpr std::size_t kBodyCap = 8'388'608;

// What one hop yields: the final status with its text (or a refused redirect's 3xx with the
// report), or an error text.
struct Fetched {
  std::uint16_t status = 0;
  std::string text;
};
using HopResult = std::variant<Fetched, std::string>;

namespace redirect {
// The host without one leading "www." (only when it is at least 4 bytes long).
std::string_view strip_www(std::string_view host);
// Same scheme, same effective port, no user or password in the target, hosts equal after
// strip_www.
bool is_permitted_redirect(std::string_view from, std::string_view to);
// One request and, recursively, the redirects that may be followed.
HopResult fetch_once(const http::Client& client, const sandbox::egress::resolve::Net& net,
                     const std::string& url, int hop, std::stop_token stop = {});
}  // namespace redirect

namespace body {
// The addresses of the hop's host and port when they pass the sandbox list and the egress
// guard: the pin of that hop's request. Otherwise the refusal.
std::variant<http::Pin, std::string> guard_hop(const sandbox::egress::resolve::Net& net,
                                               const std::string& url);

// The body under the cap: each frame is tested before it is appended.
class CappedBody {
 public:
  explicit CappedBody(std::size_t cap = kBodyCap) : cap_(cap) {}
  // False (and nothing appended) when the frame would take the body past the cap.
  bool append(std::string_view frame);
  bool over() const { return over_; }
  std::string& bytes() { return bytes_; }

 private:
  std::size_t cap_;
  std::string bytes_;
  bool over_ = false;
};
}  // namespace body

// The whole call over `net`; the tool passes the system's resolver and address policy. A stop
// request closes the connection.
ToolOutput call_body(const nlohmann::json& input, const sandbox::egress::resolve::Net& net,
                     std::stop_token stop = {});

PermissionDecision check_permissions(const nlohmann::json& input);

nlohmann::json schema_json();

std::unique_ptr<Tool> factory();

}  // namespace vesk::tool::web_fetch
