// URLs through libcurl's URL parser: absolute parsing, joining a reference to a base, the parts
// the web tools look at, and the scheme's default ports.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/util/error.h"

namespace vesk::http {

class Url {
 public:
  // An absolute URL of any scheme; the error (Error::http) is the parser's own text.
  static Result<Url> parse(std::string_view text);
  // `reference` when it is absolute, else resolved against this URL.
  Result<Url> join(std::string_view reference) const;

  // The normalised text, the host in lower case.
  const std::string& text() const { return text_; }
  const std::string& scheme() const { return scheme_; }  // lower case
  // Domain names in lower case, IPv6 literals in brackets; empty when the URL has none.
  const std::string& host() const { return host_; }
  std::optional<std::uint16_t> explicit_port() const { return port_; }
  // The explicit port, else 80 for http and ws, 443 for https and wss, 21 for ftp.
  std::optional<std::uint16_t> effective_port() const;
  // The path without query or fragment ("/" at least for http and https).
  const std::string& path() const { return path_; }
  bool has_user() const { return has_user_; }
  bool has_password() const { return has_password_; }
  // The text with `pair` ("name=value", already form-encoded) added to the query.
  Result<Url> with_query_param(std::string_view pair) const;

 private:
  static Result<Url> from_handle(void* handle);
  std::string text_, scheme_, host_, path_;
  std::optional<std::uint16_t> port_;
  bool has_user_ = false, has_password_ = false;
};

// The default port of a scheme (http, ws: 80; https, wss: 443; ftp: 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space becomes "+",
// every other byte "%XX".
std::string form_encode(std::string_view text);

// The URL without its query and fragment, for messages (a query may hold a key).
std::string without_query(std::string_view url);

}  // namespace vesk::http
