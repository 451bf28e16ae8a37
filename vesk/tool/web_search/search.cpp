// The web_search call: configuration, vetting of the endpoint's host, the pinned request and
// the hits.
#include <fmt/format.h>
#include <iconv.h>

#include <cstdlib>

#include "vesk/sandbox/policy.h"
#include "vesk/tool/helpers.h"
#include "vesk/tool/registry.h"
#include "vesk/tool/web_search/web_search.h"
#include "vesk/util/utf8.h"

namespace vesk::tool::web_search {
namespace {

using sandbox::egress::resolve::Net;

// Runs one web search and turns the provider's JSON answer into a numbered list of titles and
// URLs. call_body is the main path: it reads the input and the configuration, vets the endpoint's
// host, adds query and key, sends the request and extracts the hits, returning an error output at
// the first stage that fails. The order matters, since the sandbox list is asked before any lookup
// and the request is pinned to the addresses that passed. The helpers before it serve mainly its
// error messages, and the tool class only forwards to it.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 418:
      return "I'm a teapot";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// The charset parameter of a Content-Type value, lower case; empty when none.
std::string charset_of(std::string_view content_type) {
  std::string lowered(content_type);
  for (char& c : lowered) {
    // Lowers ASCII letters by hand, so the result does not depend on the process locale.
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  const auto at = lowered.find("charset=");
  if (at == std::string::npos) return {};
  // 8 is the length of "charset=". For Text/HTML; Charset="ISO-8859-1"; x=1 this leaves
  // "iso-8859-1"; x=1 with its quotes, the next line cuts at the semicolon, and the quotes go
  // last, giving iso-8859-1.
  std::string cs = lowered.substr(at + 8);
  cs = cs.substr(0, cs.find_first_of("; \t"));
  // A lone quote is both front and back; the size test leaves it alone.
  if (cs.size() >= 2 && cs.front() == '"' && cs.back() == '"') cs = cs.substr(1, cs.size() - 2);
  return cs;
}

// The body as text by the charset its type names; UTF-8 when it names none or one that the
// system's converter does not know.
std::string decode_body(const std::string& bytes, std::string_view content_type) {
  const std::string cs = charset_of(content_type);
  if (cs.empty() || cs == "utf-8" || cs == "utf8") return util::to_utf8_lossy(bytes);
  iconv_t cd = ::iconv_open("UTF-8", cs.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return util::to_utf8_lossy(bytes);
  // Room for four UTF-8 bytes per input byte plus 16, so a body of 100 bytes gets 416. Running out
  // of room is reported by iconv as -1, like malformed input, and takes the same fallback below.
  std::string out(bytes.size() * 4 + 16, '\0');
  // iconv takes a non-const input pointer but does not write through it.
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char* o = out.data();
  std::size_t out_left = out.size();
  const std::size_t rc = ::iconv(cd, &in, &in_left, &o, &out_left);
  ::iconv_close(cd);
  // A failed conversion may have written part of the text. That part is dropped and the whole body
  // is read as UTF-8 instead, so the result does not mix two decodings.
  if (rc == static_cast<std::size_t>(-1)) return util::to_utf8_lossy(bytes);
  // out_left is the unused tail of the buffer, so the difference is the converted length.
  out.resize(out.size() - out_left);
  return out;
}

// A client message with the request URL quoted without its query (it may carry the key).
std::string scrub(std::string message, const std::string& url) {
  const std::string bare = http::without_query(url);
  // Ends because each replacement removes a copy of the URL and puts in a shorter one. This relies
  // on url having a query, which call_body adds before it sends the request.
  for (std::size_t at; (at = message.find(url)) != std::string::npos;) {
    message.replace(at, url.size(), bare);
  }
  const auto q = url.find('?');
  if (q != std::string::npos) {
    const std::string query = url.substr(q + 1);
    // Removes the query where it is quoted apart from the URL. The empty test is needed because
    // find("") succeeds at 0 every time and the loop would not end.
    for (std::size_t at; !query.empty() && (at = message.find(query)) != std::string::npos;) {
      message.erase(at, query.size());
    }
  }
  return message;
}

class WebSearchTool final : public Tool {
 public:
  std::string_view name() const override { return "web_search"; }
  std::string_view description() const override {
    return "Search the web using the HTTP provider configured in ~/.vesk/tools/websearch.toml. "
           "Returns result titles and URLs.";
  }
  std::optional<std::string_view> search_hint() const override {
    return "search the web via configured HTTP provider";
  }
  nlohmann::json input_schema() const override {
    return {
        {"type", "object"},
        {"properties",
         {{"query", {{"type", "string"}, {"description", "Search query."}}},
          {"count",
           {{"type", "integer"}, {"description", "Max results to return (default 10, max 50)."}}}}},
        {"required", {"query"}}};
  }
  bool is_concurrency_safe() const override { return true; }
  ToolOutput call(nlohmann::json input, const std::filesystem::path&,
                  std::stop_token stop) const override {
    return call_body(input, Net::system(), std::move(stop));
  }
};

const ToolRegistration kRegistration{{&factory}};

}  // namespace

namespace parse {

std::expected<std::vector<Hit>, std::string> extract_hits(const nlohmann::json& answer,
                                                          std::string_view result_path,
                                                          std::string_view title_key,
                                                          std::string_view url_key,
                                                          std::size_t count) {
  std::string pointer(result_path);
  // A JSON pointer starts with a slash, so web/results in the configuration becomes /web/results.
  // An empty path becomes "/", which names the member with an empty key and not the whole answer.
  if (!pointer.starts_with('/')) pointer.insert(pointer.begin(), '/');
  const nlohmann::json* found = nullptr;
  try {
    // Both steps can throw: building the pointer when its syntax is bad, and at when a member or
    // index is missing. The handler treats them alike. The address points into answer, so nothing
    // is copied.
    found = &answer.at(nlohmann::json::json_pointer(pointer));
  } catch (const nlohmann::json::exception&) {
    found = nullptr;
  }
  if (found == nullptr) {
    return std::unexpected(fmt::format("result_path '{}' not found in response", result_path));
  }
  if (!found->is_array()) {
    return std::unexpected(fmt::format("result_path '{}' is not an array", result_path));
  }
  std::vector<Hit> hits;
  for (const nlohmann::json& item : *found) {
    // Counts the hits kept, not the items seen. With count 2 and an array of one item without a
    // URL followed by A, B and C, the result is A and B.
    if (hits.size() >= count) break;
    if (!item.is_object()) continue;
    auto u = item.find(url_key);
    // An item without a string URL is useless as a hit and is skipped; one without a title stays,
    // under a placeholder.
    if (u == item.end() || !u->is_string()) continue;
    auto t = item.find(title_key);
    std::string title = t != item.end() && t->is_string() ? t->get<std::string>() : "(no title)";
    hits.push_back({std::move(title), u->get<std::string>()});
  }
  return hits;
}

}  // namespace parse

// Brings the requested number into 1 to 50: no usable count gives 10, 0 gives 1, and 200 gives 50.
std::size_t result_count(const nlohmann::json& input) {
  const auto n = helpers::get_u64(input, "count");
  if (!n) return 10;
  if (*n == 0) return 1;
  return *n > 50 ? 50 : static_cast<std::size_t>(*n);
}

bool allows_network(std::string_view host) { return sandbox::policy::allows_network_host(host); }

ToolOutput call_body(const nlohmann::json& input, const Net& net, std::stop_token stop) {
  // Read before the configuration, so a missing query is reported even where no provider is set
  // up.
  auto query = helpers::get_str(input, "query");
  if (!query) return ToolOutput::err(query.error().display());
  const std::size_t count = result_count(input);
  // Loaded for each call, so an edited file takes effect at the next search.
  auto cfg = config::load_config();
  if (!cfg) return ToolOutput::err(cfg.error());
  auto endpoint = http::Url::parse(cfg->endpoint);
  if (!endpoint) {
    return ToolOutput::err(fmt::format("invalid endpoint URL: {}", endpoint.error().message()));
  }
  const std::string& host = endpoint->host();
  // Before any lookup: the sandbox list (or a sandbox file that does not read).
  if (auto refusal = sandbox::policy::network_refusal(host)) return ToolOutput::err(*refusal);
  // 0 stands for an endpoint that yields no port.
  const std::uint16_t port = endpoint->effective_port().value_or(0);
  auto vetted = sandbox::egress::resolve::resolve_public_with(net, host, port);
  if (!vetted) return ToolOutput::err(vetted.error());

  http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(30);
  options.total_timeout = std::chrono::seconds(30);
  // A proxy would make the connection to the endpoint itself, and the addresses vetted above would
  // no longer decide where it goes.
  options.proxy_from_environment = false;
  auto client = http::Client::create(options);
  if (!client) {
    return ToolOutput::err(fmt::format("HTTP client error: {}", client.error().message()));
  }
  auto with_query = endpoint->with_query_param(http::form_encode(cfg->query_param) + "=" +
                                               http::form_encode(*query));
  if (!with_query) {
    return ToolOutput::err(fmt::format("invalid endpoint URL: {}", with_query.error().message()));
  }
  config::SearchRequest built{std::move(*with_query), {}};
  // An unset variable and an empty one are treated alike: the request goes out without a key, and
  // the provider decides whether to accept it.
  if (const char* key = std::getenv(cfg->api_key_env.c_str()); key != nullptr && *key != '\0') {
    auto keyed = config::apply_api_key(std::move(built), *cfg, key);
    if (!keyed) {
      return ToolOutput::err(fmt::format("search request failed: {}", keyed.error().message()));
    }
    // Refills built, which was moved from above, before the request takes its URL and headers.
    built = std::move(*keyed);
  }

  http::Request request;
  request.url = built.url.text();
  request.headers = std::move(built.headers);
  // Ties host and port to the addresses just vetted, so that the connection does not rest on a
  // second lookup that could answer differently.
  http::Pin pin{host, port, {}};
  for (const auto& a : *vetted) pin.addresses.push_back(a.ip.text());
  request.pin = std::move(pin);
  auto response = client->fetch(request, std::move(stop));
  if (!response) {
    // The URL now holds the query and perhaps the key, and client messages may quote it; scrub
    // needs exactly the text that was sent in order to find it.
    return ToolOutput::err(
        fmt::format("search request failed: {}", scrub(response.error().message(), request.url)));
  }
  const long status = response->head.status;
  // A redirect status that arrives here is an error as well.
  if (status < 200 || status > 299) {
    const std::string body =
        decode_body(response->body, response->head.header("Content-Type").value_or(""));
    const std::string_view reason = reason_phrase(status);
    // 404 gives "404 Not Found"; a status missing from the table, such as 520, gives the bare
    // number without a trailing space.
    const std::string code =
        reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
    return ToolOutput::err(fmt::format("search API returned {}: {}", code, body));
  }
  nlohmann::json answer;
  try {
    // Parses the raw bytes without decode_body, since JSON is exchanged as UTF-8.
    answer = nlohmann::json::parse(response->body);
  } catch (const nlohmann::json::exception& e) {
    return ToolOutput::err(fmt::format("invalid JSON response: {}", e.what()));
  }
  auto hits = parse::extract_hits(answer, cfg->result_path, cfg->title_key, cfg->url_key, count);
  if (!hits) return ToolOutput::err(hits.error());
  // No hits is a normal answer, not an error. It covers an empty array as well as one whose items
  // all lack a usable URL.
  if (hits->empty()) return ToolOutput::ok(fmt::format("No results for \"{}\".", *query));
  std::string out;
  for (std::size_t i = 0; i < hits->size(); ++i) {
    if (i > 0) out += "\n\n";
    // Numbers start at 1, and the URL goes on its own indented line below the title.
    out += fmt::format("{}. {}\n   {}", i + 1, (*hits)[i].title, (*hits)[i].url);
  }
  return ToolOutput::ok(std::move(out));
}

std::unique_ptr<Tool> factory() { return std::make_unique<WebSearchTool>(); }

}  // namespace vesk::tool::web_search
