// The `web_search` tool: one GET to the search API that ~/.vesk/tools/websearch.toml describes,
// the query as one query parameter, the hits picked out of the JSON answer by a JSON Pointer and
// two keys, listed as numbered titles and URLs.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/sandbox/egress.h"
#include "vesk/tool/tool.h"
#include "vesk/util/http/client.h"
#include "vesk/util/http/url.h"

namespace vesk::tool::web_search {

namespace config {

struct WebSearchConfig {
  std::string endpoint;
  std::string api_key_env;
  std::string query_param;
  std::string result_path;
  std::string title_key;
  std::string url_key;
  std::optional<std::string> api_key_param;
  std::optional<std::string> api_key_header;
};

std::optional<std::filesystem::path> config_path();
// Read afresh on every call; the error is "home directory not found", "cannot read {}: {}" or
// "invalid {}: {}".
std::expected<WebSearchConfig, std::string> load_config();
std::expected<WebSearchConfig, std::string> parse_config(std::string_view text,
                                                         const std::filesystem::path& path);

// The request being built: its URL (the query already on it) and headers.
struct SearchRequest {
  http::Url url;
  http::Headers headers;
};

// The key as the `api_key_param` query parameter, else in the `api_key_header` header, else as
// the query parameter "api_key".
Result<SearchRequest> apply_api_key(SearchRequest request, const WebSearchConfig& config,
                                    std::string_view key);

}  // namespace config

namespace parse {

struct Hit {
  std::string title;
  std::string url;
  bool operator==(const Hit&) const = default;
};

// The array at `result_path` (a leading "/" may be left out); items without a string under
// `url_key` are skipped; a title that is not a string is "(no title)".
std::expected<std::vector<Hit>, std::string> extract_hits(const nlohmann::json& answer,
                                                          std::string_view result_path,
                                                          std::string_view title_key,
                                                          std::string_view url_key,
                                                          std::size_t count);
}  // namespace parse

// 0 gives 1, above 50 gives 50, a non-negative integer itself; anything else 10.
std::size_t result_count(const nlohmann::json& input);

// The sandbox's verdict on the host.
bool allows_network(std::string_view host);

// The whole call over `net`; the tool passes the system's resolver and address policy.
ToolOutput call_body(const nlohmann::json& input, const sandbox::egress::resolve::Net& net,
                     std::stop_token stop = {});

std::unique_ptr<Tool> factory();

}  // namespace vesk::tool::web_search
