// The web_fetch tool's answers to the tool interface, its permission check and its
// registration.
#include <fmt/format.h>

#include "vesk/sandbox/policy.h"
#include "vesk/tool/registry.h"
#include "vesk/tool/web_fetch/hosts.h"
#include "vesk/tool/web_fetch/web_fetch.h"
#include "vesk/util/http/url.h"

namespace vesk::tool::web_fetch {
namespace {

// Presents web_fetch to the tool interface and decides whether a URL is allowed, denied or put to
// the user. The class holds no state: its overrides return constants or forward to the namespace's
// free functions, and call adds the system resolver. The permission check runs before a fetch and
// narrows in order: input shape, URL syntax, sandbox list, preapproved hosts, then a question.
class WebFetchTool final : public Tool {
 public:
  std::string_view name() const override { return "web_fetch"; }
  std::string_view description() const override {
    return "HTTP GET fetch. Same-host/www redirects auto-follow; cross-host redirects need a new "
           "call.";
  }
  std::optional<std::string_view> search_hint() const override {
    return "fetch web page or documentation URL";
  }
  nlohmann::json input_schema() const override { return schema_json(); }
  bool is_concurrency_safe() const override { return true; }
  PermissionDecision check_permissions(const nlohmann::json& input) const override {
    return web_fetch::check_permissions(input);
  }
  ToolOutput call(nlohmann::json input, const std::filesystem::path&,
                  std::stop_token stop) const override {
    return call_body(input, sandbox::egress::resolve::Net::system(), std::move(stop));
  }
};

const ToolRegistration kRegistration{{&factory}};

}  // namespace

nlohmann::json schema_json() {
  return {{"type", "object"},
          {"properties",
           {{"url", {{"type", "string"}, {"description", "URL to fetch."}}},
            {"prompt",
             {{"type", "string"}, {"description", "Context (echoed on cross-host redirect)."}}}}},
          {"required", {"url"}}};
}

PermissionDecision check_permissions(const nlohmann::json& input) {
  // The end iterator stands for "no url" whether input is not an object or lacks the key, so the
  // string test after || is not reached with nothing to dereference.
  const auto it = input.is_object() ? input.find("url") : input.end();
  if (it == input.end() || !it->is_string()) {
    return PermissionDecision::ask("web_fetch requires a valid url");
  }
  const std::string& url = it->get_ref<const std::string&>();
  auto parsed = http::Url::parse(url);
  if (!parsed) return PermissionDecision::ask(fmt::format("invalid URL for web_fetch: {}", url));
  const std::string& host = parsed->host();
  // Asked before the preapproved list, so that a host listed there is still denied when the
  // sandbox policy refuses it.
  if (auto refusal = sandbox::policy::network_refusal(host)) {
    return PermissionDecision::deny(std::move(*refusal));
  }
  // The list is loaded at each check, so an edited file counts from the next call. The path
  // matters too, as an entry may cover one part of a site.
  if (hosts::is_preapproved_host(host, parsed->path(), hosts::load_preapproved_hosts())) {
    return PermissionDecision::allow();
  }
  return PermissionDecision::ask(fmt::format("web_fetch wants to access domain:{}", host),
                                 {fmt::format("allow domain:{}", host)});
}

std::unique_ptr<Tool> factory() { return std::make_unique<WebFetchTool>(); }

}  // namespace vesk::tool::web_fetch
