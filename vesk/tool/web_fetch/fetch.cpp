// The hops of one web_fetch call: vetting each host, the pinned request, redirects and the
// capped body.
#include <fmt/format.h>

#include <algorithm>

#include "vesk/sandbox/policy.h"
#include "vesk/tool/helpers.h"
#include "vesk/tool/web_fetch/html_reduce.h"
#include "vesk/tool/web_fetch/web_fetch.h"
#include "vesk/util/http/url.h"
#include "vesk/util/utf8.h"

namespace vesk::tool::web_fetch {
namespace {

using sandbox::egress::resolve::Net;

// Tab and the printable ASCII bytes only.
bool plain_header_value(std::string_view v) {
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

// Redirects stay off so that each one comes back to fetch_once, which vets the next host before
// contacting it. A proxy from the environment would make the connection in the client's place,
// past the pinned addresses.
http::ClientOptions client_options() {
  http::ClientOptions o;
  o.connect_timeout = std::chrono::seconds(30);
  o.total_timeout = std::chrono::seconds(30);
  o.follow_redirects = false;
  o.proxy_from_environment = false;
  return o;
}

}  // namespace

namespace redirect {

std::string_view strip_www(std::string_view host) {
  if (host.size() >= 4 && host.starts_with("www.")) host.remove_prefix(4);
  return host;
}

bool is_permitted_redirect(std::string_view from, std::string_view to) {
  auto a = http::Url::parse(from);
  auto b = http::Url::parse(to);
  if (!a || !b) return false;
  return a->scheme() == b->scheme() && a->effective_port() == b->effective_port() &&
         !b->has_user() && !b->has_password() && strip_www(a->host()) == strip_www(b->host());
}

// Runs one hop and calls itself for the next, so each target goes through guard_hop before it is
// contacted. The string alternative of the result is an error message; Fetched holds a page or the
// report of a redirect that was not followed.
HopResult fetch_once(const http::Client& client, const Net& net, const std::string& url, int hop,
                     std::stop_token stop) {
  // The first request is hop 0, so kMaxRedirects redirects are followed and the next one is
  // refused before its host is looked up.
  if (hop > kMaxRedirects) return std::string("too many redirects");
  // Looked up again even on hop 0, because the request must connect to the very addresses that
  // passed this check: a later lookup could give a different answer.
  auto pin = body::guard_hop(net, url);
  if (auto* refused = std::get_if<std::string>(&pin)) return std::move(*refused);

  http::Request request;
  // Needs no check of its own: guard_hop parsed the same string and would have returned an error.
  request.url = http::Url::parse(url)->text();
  request.pin = std::move(std::get<http::Pin>(pin));

  http::ResponseHead head;
  bool have_head = false;
  bool refused_type = false;
  std::string content_type;
  body::CappedBody capped;
  http::StreamCallbacks cb;
  // Returning false ends the stream early without making it an error; the code after the call
  // tells the cases apart by head.status and refused_type.
  cb.on_head = [&](const http::ResponseHead& h) {
    head = h;
    have_head = true;
    if (h.status >= 300 && h.status <= 399) return false;  // the body of a redirect is not read
    const auto ct = h.header("Content-Type");
    content_type = ct && plain_header_value(*ct) ? std::string(*ct) : std::string();
    if (!sandbox::egress::content_type::content_type_allowed(content_type)) {
      refused_type = true;
      return false;
    }
    return true;
  };
  cb.on_body = [&](std::string_view frame) { return capped.append(frame); };
  auto sent = client.stream(request, cb, stop);
  if (!sent) {
    if (!have_head) return fmt::format("fetch failed: {}", sent.error().message());
    return fmt::format("failed to read body: {}", sent.error().message());
  }
  if (*sent == http::StreamEnd::Cancelled) return std::string("fetch failed: request cancelled");
  const auto status = static_cast<std::uint16_t>(head.status);

  if (status >= 300 && status <= 399) {
    const auto location = head.header("Location");
    if (!location || !plain_header_value(*location)) {
      return std::string("redirect without Location header");
    }
    auto base = http::Url::parse(url);
    if (!base) return fmt::format("invalid URL: {}", base.error().message());
    // Joined to the URL of this hop, not of the first one, so a relative Location resolves against
    // the page that sent it.
    auto target = base->join(*location);
    if (!target) return fmt::format("invalid redirect URL: {}", target.error().message());
    if (is_permitted_redirect(url, target->text())) {
      return fetch_once(client, net, target->text(), hop + 1, stop);
    }
    return Fetched{status,
                   fmt::format("REDIRECT DETECTED: The URL redirects to a different host.\n\n"
                               "Original URL: {}\nRedirect URL: {}\nStatus: {}\n\n"
                               "Please use web_fetch again with url: \"{}\"",
                               url, target->text(), status, target->text())};
  }
  if (refused_type) {
    return fmt::format("web_fetch rejected non-text Content-Type: '{}'", content_type);
  }
  if (capped.over()) {
    return fmt::format("web_fetch aborted: response exceeds {}-byte cap", kBodyCap);
  }
  // Most pages are ASCII, which needs no decoding.
  const std::string& raw = capped.bytes();
  const bool ascii = std::all_of(raw.begin(), raw.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string text = ascii ? std::move(capped.bytes()) : util::to_utf8_lossy(raw);
  if (content_type.find("text/html") != std::string::npos) {
    text = html_reduce::html_to_text(text);
  }
  return Fetched{status, std::move(text)};
}

}  // namespace redirect

namespace body {

std::variant<http::Pin, std::string> guard_hop(const Net& net, const std::string& url) {
  auto parsed = http::Url::parse(url);
  if (!parsed) return fmt::format("invalid URL: {}", parsed.error().message());
  const std::string& host = parsed->host();
  // A redirect reaches a host that the permission check never saw: the sandbox list holds for
  // it as well.
  if (auto refusal = sandbox::policy::network_refusal(host)) return std::move(*refusal);
  const std::uint16_t port = parsed->effective_port().value_or(0);
  auto vetted = sandbox::egress::resolve::resolve_public_with(net, host, port);
  if (!vetted) return std::move(vetted.error());
  http::Pin pin{host, port, {}};
  for (const auto& a : *vetted) pin.addresses.push_back(a.ip.text());
  return pin;
}

bool CappedBody::append(std::string_view frame) {
  // Frames are kept whole or not at all, so append never takes the buffer past cap_. With a cap of
  // 10 and 8 bytes held, a frame of 2 fits, while one of 3 is dropped and every later frame is
  // refused too.
  if (over_ || bytes_.size() + frame.size() > cap_) {
    over_ = true;
    return false;
  }
  bytes_.append(frame);
  return true;
}

}  // namespace body

ToolOutput call_body(const nlohmann::json& input, const Net& net, std::stop_token stop) {
  auto url = helpers::get_str(input, "url");
  if (!url) return ToolOutput::err(url.error().display());
  std::string prompt;
  if (auto p = input.find("prompt"); p != input.end() && p->is_string()) prompt = *p;
  auto parsed = http::Url::parse(*url);
  if (!parsed) return ToolOutput::err(fmt::format("invalid URL: {}", parsed.error().message()));
  const std::uint16_t port = parsed->effective_port().value_or(0);
  // Only the verdict is used; the addresses are dropped and fetch_once resolves the name again, so
  // a call that gets to its first request has looked it up twice.
  if (auto first = sandbox::egress::resolve::resolve_public_with(net, parsed->host(), port);
      !first) {
    return ToolOutput::err(first.error());
  }
  auto client = http::Client::create(client_options());
  if (!client) {
    return ToolOutput::err(fmt::format("HTTP client error: {}", client.error().message()));
  }
  HopResult r = redirect::fetch_once(*client, net, std::string(*url), 0, std::move(stop));
  if (auto* error = std::get_if<std::string>(&r)) return ToolOutput::err(std::move(*error));
  auto& got = std::get<Fetched>(r);
  // A 3xx status here can only be the report of a redirect that was not followed. In no other
  // result does the prompt appear.
  if (got.status >= 300 && got.status <= 399) {
    if (!prompt.empty()) got.text += "\n- prompt: \"" + prompt + "\"";
    return ToolOutput::ok(std::move(got.text));
  }
  // The size is that of the text after decoding and reduction, not of the body received, and a
  // status such as 404 still counts as success.
  return ToolOutput::ok(
      fmt::format("Received {} bytes ({})\n{}", got.text.size(), got.status, got.text));
}

}  // namespace vesk::tool::web_fetch
