// Reading the search configuration and attaching the API key.
#include <fmt/format.h>
#include <toml++/toml.h>

#include <cerrno>
#include <cstring>

#include "vesk/tool/web_search/web_search.h"
#include "vesk/util/platform.h"
#include "vesk/util/small_file.h"

namespace vesk::tool::web_search::config {
namespace {

// Turns websearch.toml into a WebSearchConfig and later puts the API key into a request.
// load_config locates and reads the file, then hands its text to parse_config, which checks the
// fields; failures come back as message texts for the caller to show. apply_api_key is a separate
// step, run once a request has been built, and takes from the configuration where the key belongs.
constexpr std::string_view kRecord = "struct WebSearchConfig";

std::string_view type_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "datetime";
    default:
      return "value";
  }
}

}  // namespace

std::optional<std::filesystem::path> config_path() {
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".vesk" / "tools" / "websearch.toml";
}

std::expected<WebSearchConfig, std::string> parse_config(std::string_view text,
                                                         const std::filesystem::path& path) {
  auto invalid = [&](std::string why) {
    return std::unexpected(fmt::format("invalid {}: {}", path.string(), why));
  };
  toml::table t;
  try {
    t = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return invalid(fmt::format("{} (line {}, column {})", e.description(), e.source().begin.line,
                               e.source().begin.column));
  }
  WebSearchConfig c;
  std::string problem;
  // Reads one string and records the first problem only; later reads still run but do not replace
  // it, so the order of the calls below decides which error is shown. With endpoint = 3 and no
  // url_key, the message is about the integer at endpoint.
  auto read = [&](std::string_view key, bool required) -> std::optional<std::string> {
    const toml::node* n = t.get(key);
    if (n == nullptr) {
      if (required && problem.empty()) problem = fmt::format("missing field `{}`", key);
      return std::nullopt;
    }
    const auto* s = n->as_string();
    if (s == nullptr) {
      if (problem.empty()) {
        problem = fmt::format("invalid type: {}, expected a string for key `{}` in {}",
                              type_name(*n), key, kRecord);
      }
      return std::nullopt;
    }
    return s->get();
  };
  auto endpoint = read("endpoint", true);
  auto api_key_env = read("api_key_env", true);
  auto query_param = read("query_param", true);
  auto result_path = read("result_path", true);
  auto title_key = read("title_key", true);
  auto url_key = read("url_key", true);
  // These two may be absent, but a value that is not a string is still an error.
  c.api_key_param = read("api_key_param", false);
  c.api_key_header = read("api_key_header", false);
  // Must precede the dereferences below: no recorded problem means that the six required fields
  // hold a value. An empty string counts as a value.
  if (!problem.empty()) return invalid(problem);
  c.endpoint = *endpoint;
  c.api_key_env = *api_key_env;
  c.query_param = *query_param;
  c.result_path = *result_path;
  c.title_key = *title_key;
  c.url_key = *url_key;
  return c;
}

std::expected<WebSearchConfig, std::string> load_config() {
  auto path = config_path();
  if (!path) return std::unexpected(std::string("home directory not found"));
  // The limit is 1048576 bytes.
  util::SmallFile f = util::read_small_file(*path, std::size_t{1} << 20, "larger than 1 MiB");
  switch (f.state) {
    case util::SmallFileState::Missing:
      return std::unexpected(
          fmt::format("cannot read {}: {}", path->string(), std::strerror(ENOENT)));
    case util::SmallFileState::Unreadable:
      return std::unexpected(fmt::format("cannot read {}: {}", path->string(), f.problem));
    case util::SmallFileState::Read:
      break;
  }
  return parse_config(f.text, *path);
}

Result<SearchRequest> apply_api_key(SearchRequest request, const WebSearchConfig& config,
                                    std::string_view key) {
  // The header is used only when no query parameter is configured. If both are set the parameter
  // wins, and if neither is, the key goes into the query as api_key.
  if (!config.api_key_param && config.api_key_header) {
    request.headers.push_back({*config.api_key_header, std::string(key)});
    return request;
  }
  const std::string name = config.api_key_param.value_or("api_key");
  // Name and key are encoded separately, before the "=" joins them. A key a&b is sent as a%26b;
  // left as it is, its "&" would begin another parameter.
  auto url = request.url.with_query_param(http::form_encode(name) + "=" + http::form_encode(key));
  if (!url) return fail(url.error());
  request.url = std::move(*url);
  return request;
}

}  // namespace vesk::tool::web_search::config
