// Building the routing provider's delegate from the provider environment file the routing
// helper writes: the cached way (the file as the last routing left it) and the live way (the
// helper runs first, and a chosen Ollama model no local server has is passed over).
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/provider/provider.h"
#include "vesk/util/error.h"

namespace vesk::provider::auto_route::env_cache {

inline constexpr int kLiveTries = 5;
inline constexpr std::string_view kDefaultOllamaBase = "http://127.0.0.1:11434";
inline constexpr std::string_view kProxyModelsUrl = "http://127.0.0.1:8765/v1/models";

struct Route {
  std::string label;
  std::unique_ptr<Provider> delegate;
  std::string output;  // the helper's collected output; empty unless asked for
};

std::filesystem::path env_path();
// A regular file (not a directory, not a symbolic link) with content.
bool has_env_content(const std::filesystem::path& path);

Result<Route> route_and_build(bool next);
Result<Route> route_and_build_live(bool next);
Result<Route> route_and_build_live_with_output(bool next);
Result<Route> route_and_build_checked(bool next, bool with_output);

Result<std::unique_ptr<Provider>> build_delegate_from_env();

bool is_missing_ollama_model_error(const Error& error);
Result<void> validate_ollama_model(std::string_view base, std::string_view model);
bool check_ollama_tags(std::string_view base, std::string_view model);
bool check_proxy_models(std::string_view model);
std::optional<nlohmann::json> curl_json(const std::string& url);

}  // namespace vesk::provider::auto_route::env_cache
