// URL parsing and joining on libcurl's URL API.
#include "vesk/util/http/url.h"

#include <cstdlib>

#include "vesk/util/http/curl_lib.h"

namespace vesk::http {
namespace {

// Parses, joins and extends URLs through libcurl's URL API. parse(), join() and with_query_param()
// load text into a short-lived Handle, and from_handle() copies the result into a Url that no
// longer needs it. They first check that the library loaded and the handle was allocated. Encoding
// and query stripping are plain string work.
const curl::Api* api_or_null() { return curl::api(); }

// Owns one CURLU; copying is deleted because two owners would free it twice.
struct Handle {
  const curl::Api* lib;
  CURLU* u;
  explicit Handle(const curl::Api* l) : lib(l), u(l->url()) {}
  ~Handle() {
    if (u) lib->url_cleanup(u);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // None stands for any failure, so an absent part and a real error look alike to the caller.
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (lib->url_get(u, part, &out, flags) != CURLUE_OK) return std::nullopt;
    std::string s = out ? out : "";
    // libcurl allocated the text, so its own curl_free must release it.
    lib->free(out);
    return s;
  }
};

Error parse_error(const curl::Api* lib, CURLUcode code) {
  return Error::http(lib->url_strerror(code));
}

// Any scheme may be parsed, and the text is taken as written (no guessing of a scheme).
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

void lower_ascii(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// `raw` must point to a Handle, a type local to this file.
Result<Url> Url::from_handle(void* raw) {
  auto& h = *static_cast<Handle*>(raw);
  Url out;
  out.scheme_ = h.get(CURLUPART_SCHEME).value_or("");
  lower_ascii(out.scheme_);
  if (auto host = h.get(CURLUPART_HOST)) {
    std::string lowered = *host;
    lower_ascii(lowered);
    if (lowered != *host) {
      if (CURLUcode c = h.lib->url_set(h.u, CURLUPART_HOST, lowered.c_str(), 0); c != CURLUE_OK) {
        return fail(parse_error(h.lib, c));
      }
    }
    out.host_ = lowered;
  }
  // No default is asked for, so port_ stays empty unless the URL names a port.
  if (auto port = h.get(CURLUPART_PORT))
    out.port_ = std::uint16_t(std::strtoul(port->c_str(), nullptr, 10));
  out.path_ = h.get(CURLUPART_PATH).value_or("");
  out.has_user_ = h.get(CURLUPART_USER).has_value();
  out.has_password_ = h.get(CURLUPART_PASSWORD).has_value();
  auto text = h.get(CURLUPART_URL);
  if (!text) return fail(Error::http("cannot write the URL back"));
  out.text_ = *text;
  return out;
}

Result<Url> Url::parse(std::string_view text) {
  const curl::Api* lib = api_or_null();
  if (lib == nullptr) return fail(Error::http("the URL parser is not available"));
  Handle h(lib);
  if (!h.u) return fail(Error::http("out of memory"));
  const std::string t(text);
  if (CURLUcode c = lib->url_set(h.u, CURLUPART_URL, t.c_str(), kParseFlags); c != CURLUE_OK) {
    return fail(parse_error(lib, c));
  }
  return from_handle(&h);
}

Result<Url> Url::join(std::string_view reference) const {
  const curl::Api* lib = api_or_null();
  if (lib == nullptr) return fail(Error::http("the URL parser is not available"));
  // A reference such as "../b" has no scheme, so it fails here and is resolved below; this first
  // error is dropped.
  if (auto absolute = parse(reference)) return absolute;
  Handle h(lib);
  if (!h.u) return fail(Error::http("out of memory"));
  if (CURLUcode c = lib->url_set(h.u, CURLUPART_URL, text_.c_str(), kParseFlags); c != CURLUE_OK) {
    return fail(parse_error(lib, c));
  }
  const std::string r(reference);
  if (CURLUcode c = lib->url_set(h.u, CURLUPART_URL, r.c_str(), kParseFlags); c != CURLUE_OK) {
    return fail(parse_error(lib, c));
  }
  return from_handle(&h);
}

Result<Url> Url::with_query_param(std::string_view pair) const {
  const curl::Api* lib = api_or_null();
  if (lib == nullptr) return fail(Error::http("the URL parser is not available"));
  Handle h(lib);
  if (!h.u) return fail(Error::http("out of memory"));
  if (CURLUcode c = lib->url_set(h.u, CURLUPART_URL, text_.c_str(), kParseFlags); c != CURLUE_OK) {
    return fail(parse_error(lib, c));
  }
  const std::string p(pair);
  // The flag adds "&" when a query exists: "a=1" and then "b=2" give "a=1&b=2". Without it the old
  // query would be replaced.
  if (CURLUcode c = lib->url_set(h.u, CURLUPART_QUERY, p.c_str(), CURLU_APPENDQUERY);
      c != CURLUE_OK) {
    return fail(parse_error(lib, c));
  }
  return from_handle(&h);
}

std::optional<std::uint16_t> Url::effective_port() const {
  if (port_) return port_;
  return default_port(scheme_);
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Plain char may be negative from 0x80 on, and the shift below would then index before kHex.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High four bits first: "/" is 0x2F and becomes "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// With neither mark present the search gives npos, and substr keeps the whole text.
std::string without_query(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

}  // namespace vesk::http
