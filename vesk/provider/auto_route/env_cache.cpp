// Delegates built from the provider environment file.
#include "vesk/provider/auto_route/env_cache.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "vesk/provider/anthropic.h"
#include "vesk/provider/auto_route/selvo.h"
#include "vesk/provider/ollama_native.h"
#include "vesk/provider/resolver/env_file.h"
#include "vesk/util/env_lock.h"
#include "vesk/util/rt/process.h"
#include "vesk/util/utf8.h"

namespace vesk::provider::auto_route::env_cache {
namespace {

// The placeholder token of the catalogue's Ollama entries: the provider's own id.
constexpr std::string_view kOllamaPlaceholderToken = "ollama";
// Must remain part of the message validate_ollama_model builds, which spells the words out itself.
// If the two drift apart, route_and_build_checked no longer recognizes the error and gives up at
// the first missing model.
constexpr std::string_view kMissingOllamaModel = "Ollama model missing";

// A value that is not valid UTF-8 counts as unset.
std::optional<std::string> env_value(const char* name) {
  auto v = vesk::util::env::get(name);
  if (v && !vesk::util::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// Looks for an object in doc[array] whose field equals want exactly, so "llama" does not match
// "llama:latest". A document of another shape counts as not found, and odd entries are skipped.
bool list_has(const nlohmann::json& doc, const char* array, const char* field,
              std::string_view want) {
  if (!doc.is_object()) return false;
  const auto it = doc.find(array);
  if (it == doc.end() || !it->is_array()) return false;
  for (const auto& e : *it) {
    if (!e.is_object()) continue;
    const auto f = e.find(field);
    // is_string has to come first, because get_ref throws when the value has another type.
    if (f != e.end() && f->is_string() && f->get_ref<const std::string&>() == want) return true;
  }
  return false;
}

}  // namespace

std::filesystem::path env_path() {
  const std::string home = vesk::util::env::get("HOME").value_or(".");
  return std::filesystem::path(home) / ".vesk" / "vesk.env";
}

bool has_env_content(const std::filesystem::path& path) {
  struct stat st {};
  // lstat describes a link itself and not its target, so a link to a regular file is turned down
  // too.
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_size > 0;
}

// With next set, the helper runs and picks again; otherwise the file is used as it stands and no
// helper is started.
Result<Route> route_and_build(bool next) {
  if (next) {
    auto r = route_and_build_checked(true, false);
    if (r) r->output.clear();
    return r;
  }
  const auto path = env_path();
  if (!has_env_content(path))
    return fail(
        Error::config("auto-route: no cached Vesk env found at ~/.vesk/vesk.env or legacy path"));
  // Must precede build_delegate_from_env, which looks only at environment variables and not at the
  // file.
  if (auto loaded = env_file::source_route_env_file(path); !loaded)
    return fail(std::move(loaded.error()));
  Route route;
  // No helper ran to name a provider, so the model name serves as the label. The empty fallback
  // never leaves this function, since building the delegate fails without a model.
  route.label = env_value("ANTHROPIC_MODEL").value_or("");
  auto delegate = build_delegate_from_env();
  if (!delegate) return fail(std::move(delegate.error()));
  route.delegate = std::move(*delegate);
  return route;
}

Result<Route> route_and_build_live(bool next) {
  auto r = route_and_build_checked(next, false);
  if (r) r->output.clear();
  return r;
}

Result<Route> route_and_build_live_with_output(bool next) {
  return route_and_build_checked(next, true);
}

// Each pass runs the helper, loads the file it wrote and tries to build a delegate. Only a missing
// Ollama model leads to another pass, up to kLiveTries; other failures return at once. With output
// requested, the text of all passes is joined, rejections included.
Result<Route> route_and_build_checked(bool next, bool with_output) {
  std::string output;
  std::optional<Error> rejected;
  for (int attempt = 0; attempt < kLiveTries; ++attempt) {
    std::string name;
    if (with_output) {
      auto ran = selvo::run_auto_route_with_output(next);
      if (!ran) return fail(std::move(ran.error()));
      name = std::move(ran->first);
      output += ran->second;
      // Keeps the next pass's text, or the rejection line, from running on from an unfinished
      // line.
      if (!output.empty() && !output.ends_with('\n')) output += '\n';
    } else {
      auto ran = selvo::run_auto_route(next);
      if (!ran) return fail(std::move(ran.error()));
      name = std::move(*ran);
    }
    if (auto loaded = env_file::source_route_env_file(env_path()); !loaded)
      return fail(std::move(loaded.error()));
    auto delegate = build_delegate_from_env();
    if (delegate) return Route{std::move(name), std::move(*delegate), std::move(output)};
    if (!is_missing_ollama_model_error(delegate.error())) return fail(std::move(delegate.error()));
    // Has to read the error before it is moved into rejected below.
    if (with_output) output += fmt::format("Rejected {}: {}\n", name, delegate.error().display());
    selvo::mark_provider_limited(name);
    rejected = std::move(delegate.error());
    // Later passes ask for the next choice even when the caller passed false; repeating the first
    // request could pick the same model again.
    next = true;
  }
  // Reached only after every pass was rejected, so rejected is set and holds the last pass's
  // error.
  return fail(std::move(*rejected));
}

Result<std::unique_ptr<Provider>> build_delegate_from_env() {
  const auto model = env_value("ANTHROPIC_MODEL");
  if (!model) return fail(Error::config("auto-route: no ANTHROPIC_MODEL in env"));
  const std::string base = env_value("ANTHROPIC_BASE_URL").value_or("");
  auto key = env_value("ANTHROPIC_AUTH_TOKEN");
  if (!key) key = env_value("ANTHROPIC_API_KEY");
  const std::string api_key = key.value_or("");

  // Any one sign is enough: the port, the word in the address, or the placeholder token. The token
  // alone can select Ollama with no base set, hence the default address below.
  const bool ollama = base.find(":11434") != std::string::npos ||
                      base.find("ollama") != std::string::npos ||
                      api_key == kOllamaPlaceholderToken;
  if (ollama) {
    const std::string address = base.empty() ? std::string(kDefaultOllamaBase) : base;
    // Checked before the provider is built, so that an absent model surfaces as the error the live
    // loop knows how to retry.
    if (auto ok = validate_ollama_model(address, *model); !ok) return fail(std::move(ok.error()));
    auto p = OllamaNativeProvider::new_with_base(*model, address);
    if (!p) return fail(std::move(p.error()));
    return std::unique_ptr<Provider>(std::move(*p));
  }
  // Only the Anthropic path needs a key; the Ollama branch has already returned.
  if (api_key.empty())
    return fail(
        Error::config("auto-route: no API key in env (ANTHROPIC_AUTH_TOKEN / ANTHROPIC_API_KEY)"));
  auto p = AnthropicProvider::create(
      api_key, *model, base.empty() ? std::nullopt : std::optional<std::string>(base));
  if (!p) return fail(std::move(p.error()));
  return std::unique_ptr<Provider>(std::move(*p));
}

// Both kind and text must match, so an error of another kind that quotes the same words does not
// trigger a retry.
bool is_missing_ollama_model_error(const Error& error) {
  return error.kind() == Error::Kind::Config &&
         error.message().find(kMissingOllamaModel) != std::string::npos;
}

// One server listing the model is enough, and the proxy is asked only when the first lookup fails.
// A server that does not answer counts the same as one without the model.
Result<void> validate_ollama_model(std::string_view base, std::string_view model) {
  if (check_ollama_tags(base, model) || check_proxy_models(model)) return {};
  return fail(Error::config(fmt::format("auto-route: Ollama model missing: {}", model)));
}

bool check_ollama_tags(std::string_view base, std::string_view model) {
  while (base.ends_with('/')) base.remove_suffix(1);
  const auto doc = curl_json(std::string(base) + "/api/tags");
  return doc && list_has(*doc, "models", "name", model);
}

bool check_proxy_models(std::string_view model) {
  const auto doc = curl_json(std::string(kProxyModelsUrl));
  return doc && list_has(*doc, "data", "id", model);
}

// Every failure becomes nullopt: curl not starting, a non-zero exit or a body that is not JSON.
// The limit of 3 seconds applies per request, so a validation that asks both servers can take
// about 6.
std::optional<nlohmann::json> curl_json(const std::string& url) {
  rt::Command cmd;
  cmd.argv = {"curl", "-sS", "-m", "3", url};
  cmd.in = rt::Stdio::Null;
  auto ran = rt::run(cmd);
  if (!ran || !ran->status.success()) return std::nullopt;
  // The false argument turns exceptions off, so bad input comes back as a discarded value, tested
  // next.
  auto doc = nlohmann::json::parse(ran->out, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

}  // namespace vesk::provider::auto_route::env_cache
