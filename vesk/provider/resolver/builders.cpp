// The sixteen provider builders and the registry look-ups over them.
#include "vesk/provider/resolver/builders.h"

#include <stdlib.h>

#include <algorithm>
#include <mutex>

#include "vesk/provider/anthropic.h"
#include "vesk/provider/factory/registry.h"
#include "vesk/provider/mlx/discover.h"
#include "vesk/provider/mlx/native/mlx_native.h"
#include "vesk/provider/mlx_server/config.h"
#include "vesk/provider/ollama_native.h"
#include "vesk/provider/openai_compat.h"
#include "vesk/provider/resolver/credentials.h"
#include "vesk/provider/responses_client.h"
#include "vesk/util/env_lock.h"

namespace vesk::provider::factory {
namespace {

std::unique_ptr<Provider> unavailable() { return nullptr; }

template <class P>
BuildOutcome boxed(Result<std::unique_ptr<P>> r) {
  if (!r) return fail(std::move(r.error()));
  return std::unique_ptr<Provider>(std::move(*r));
}

std::string env_or_empty(const char* name) { return vesk::util::env::get(name).value_or(""); }

BuildOutcome anthropic_style(const std::vector<std::string>& keys, std::string model,
                             std::optional<std::string> base) {
  auto key = env_key(keys);
  if (!key) return unavailable();
  return boxed(AnthropicProvider::create(std::move(*key), std::move(model), std::move(base)));
}

std::string or_default(std::string_view model, const char* def) {
  return model_unset(model) ? std::string(def) : std::string(model);
}

BuildOutcome build_anthropic(const std::string& model) {
  std::optional<std::string> base;
  if (std::string b = env_or_empty("ANTHROPIC_BASE_URL"); !b.empty()) base = std::move(b);
  return anthropic_style({"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY"}, model, std::move(base));
}
BuildOutcome build_kimi(const std::string& model) {
  return anthropic_style({"KIMI_API_KEY"}, or_default(model, "kimi-k2-0905-preview"),
                         "https://api.moonshot.ai/anthropic");
}
BuildOutcome build_zai(const std::string& model) {
  return anthropic_style({"ZAI_API_KEY"}, or_default(model, "glm-4.7"),
                         "https://api.z.ai/api/anthropic");
}
BuildOutcome build_aliyun(const std::string& model) {
  auto key = env_key({"ALIYUN_QWEN_API_KEY"});
  if (!key) return unavailable();
  std::string m = model;
  if (model_unset(m)) {
    m = env_or_empty("ANTHROPIC_MODEL");
    if (m.empty()) m = env_or_empty("ANTHROPIC_SMALL_FAST_MODEL");
    if (m.empty()) return unavailable();
  }
  return boxed(AnthropicProvider::create(std::move(*key), std::move(m),
                                         "https://dashscope-intl.aliyuncs.com/apps/anthropic"));
}
BuildOutcome build_deepseek(const std::string& model) {
  return anthropic_style({"DEEPSEEK_API_KEY"}, or_default(model, "deepseek-chat"),
                         "https://api.deepseek.com/anthropic");
}

BuildOutcome openai_style(const char* key_var, const char* id, std::string model,
                          const char* base) {
  auto key = env_key({key_var});
  if (!key) return unavailable();
  return boxed(OpenAICompatProvider::create(std::move(model), base, *key, id));
}
BuildOutcome build_openai(const std::string& model) {
  return openai_style("OPENAI_API_KEY", "openai", or_default(model, "gpt-4o"),
                      "https://api.openai.com/v1");
}
BuildOutcome build_responses(const std::string& model) {
  auto key = env_key({"OPENAI_API_KEY"});
  if (!key) return unavailable();
  return std::unique_ptr<Provider>(
      ResponsesProvider::create(or_default(model, "gpt-4o"), "https://api.openai.com/v1", *key));
}
BuildOutcome build_openrouter(const std::string& model) {
  return openai_style("OPENROUTER_API_KEY", "openrouter", or_default(model, "openai/gpt-4o-mini"),
                      "https://openrouter.ai/api/v1");
}
BuildOutcome build_groq(const std::string& model) {
  return openai_style("GROQ_API_KEY", "groq", or_default(model, "llama-3.3-70b-versatile"),
                      "https://api.groq.com/openai/v1");
}

bool ollama_unset(std::string_view model) { return model.empty() || model.starts_with("claude"); }

// The local Ollama is the server OLLAMA_HOST names when it is set: the model list is read
// there, so the chat must go there too.
BuildOutcome build_ollama(const std::string& model) {
  const std::string base = ollama::default_base();
  std::string m = model;
  if (ollama_unset(m)) {
    auto d = ollama::resolve_default_model();
    if (!d) return unavailable();
    m = *d;
  }
  return boxed(OllamaNativeProvider::new_with_base(std::move(m), base));
}
BuildOutcome build_ollama_cloud(const std::string& model) {
  const std::string base = ollama::default_base();
  std::string m = model;
  if (ollama_unset(m)) {
    auto d = ollama::resolve_default_model_at(base);
    if (!d) return unavailable();
    m = *d;
  }
  return boxed(OllamaNativeProvider::new_with_base(std::move(m), base));
}
BuildOutcome build_orvat(const std::string& model) {
  std::string host = env_or_empty("ORVAT_HOST");
  if (host.empty()) host = "172.20.10.1";
  std::string port = env_or_empty("ORVAT_PORT");
  if (port.empty()) port = "8080";
  return boxed(OllamaNativeProvider::new_with_base(model.empty() ? "auto" : model,
                                                   "http://" + host + ":" + port));
}

// The local inference server speaks the chat-completions protocol under /v1.
BuildOutcome build_mlx(const std::string& model) {
  // The native client starts or reuses the local server before its first request.
  return boxed(mlx_native::build_for_configured_model(model));
}

BuildOutcome build_lmstudio(const std::string& model) {
  std::string m = model;
  // No image-capable pick exists in the catalogue yet, so discovery asks the server itself.
  if (model_unset(m)) {
    auto found = mlx::config::discover::lmstudio::discover_lmstudio_model_id();
    if (!found || found->empty()) return unavailable();
    m = *found;
  }
  return boxed(
      OpenAICompatProvider::create(std::move(m), "http://127.0.0.1:1234/v1", "", "lmstudio"));
}

BuildOutcome build_codex(const std::string&) {
  if (!read_codex_token()) return unavailable();
  return fail(Error::provider(
      "codex provider: uses the ChatGPT `responses` backend, not OpenAI-compat — separate "
      "adapter pending"));
}

BuildOutcome build_auto_route_provider(const std::string&) { return build_auto_route(); }

struct Builtin {
  std::string_view id;
  std::optional<std::uint32_t> priority;
  Constructor build;
  std::string_view hint;
};

constexpr std::string_view kNoHint;

const std::vector<Builtin>& builtins() {
  static const std::vector<Builtin> list = {
      {"anthropic", 10, &build_anthropic,
       "Selected provider 'anthropic' is unavailable. Ensure ANTHROPIC_AUTH_TOKEN or "
       "ANTHROPIC_API_KEY is set in the environment seen by Vesk."},
      {"kimi", 20, &build_kimi, kNoHint},
      {"zai", 30, &build_zai, kNoHint},
      {"aliyun", 40, &build_aliyun, kNoHint},
      {"deepseek", 50, &build_deepseek, kNoHint},
      {"mlx", 90, &build_mlx,
       "Selected provider 'mlx' is unavailable: vesk's engine (mlx-tarvo / win-tarvo) is not "
       "installed or not running. Install it in Vesk Code Manager › Install › Engine."},
      {"ollama", 100, &build_ollama,
       "Selected provider 'ollama' is unavailable. Ensure Ollama is running and reachable."},
      {"openai", std::nullopt, &build_openai,
       "openai provider needs OPENAI_API_KEY (export it or add it to your shell rc)."},
      {"responses", std::nullopt, &build_responses,
       "responses provider needs OPENAI_API_KEY (export it or add it to your shell rc)."},
      {"openrouter", std::nullopt, &build_openrouter,
       "openrouter provider needs OPENROUTER_API_KEY (export it or add it to your shell rc)."},
      {"groq", std::nullopt, &build_groq,
       "groq provider needs GROQ_API_KEY (export it or add it to your shell rc)."},
      {"ollama-cloud", std::nullopt, &build_ollama_cloud,
       "Selected provider 'ollama-cloud' is unavailable. Ensure OLLAMA_HOST is set and the "
       "remote Ollama instance is reachable."},
      {"orvat", std::nullopt, &build_orvat,
       "Selected provider 'orvat' is unavailable. Ensure iPhone MLC LLM server is running and "
       "ORVAT_HOST is reachable."},
      {"lmstudio", std::nullopt, &build_lmstudio,
       "Selected provider 'lmstudio' is unavailable. Start LM Studio's server: `lms server "
       "start` (port 1234) and load a model."},
      {"codex", std::nullopt, &build_codex,
       "codex provider: uses the ChatGPT `responses` backend, not OpenAI-compat — separate "
       "adapter pending."},
      {"auto-route", std::nullopt, &build_auto_route_provider, kNoHint},
  };
  return list;
}

}  // namespace

bool model_unset(std::string_view model) {
  return model.empty() || model == "auto" || model.starts_with("claude");
}

void install_builtin_providers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const auto& b : builtins()) ProviderRegistration reg{{b.id, b.build}};
  });
}

BuildOutcome build_provider(std::string_view id, const std::string& model) {
  install_builtin_providers();
  if (id.empty() || id == "auto") return unavailable();
  for (const auto& def : registry())
    if (def.id == id) return def.constructor(model);
  return unavailable();
}

std::string explicit_provider_error(std::string_view id) {
  for (const auto& b : builtins())
    if (b.id == id && !b.hint.empty()) return std::string(b.hint);
  return "Selected provider '" + std::string(id) + "' is unavailable.";
}

std::optional<std::string> unavailable_reason(std::string_view id) {
  install_builtin_providers();
  const auto defs = registry();
  if (std::none_of(defs.begin(), defs.end(), [&](const ProviderDef& d) { return d.id == id; })) {
    return std::string("no provider has this id.");
  }
  for (const auto& b : builtins()) {
    if (b.id != id || b.hint.empty()) continue;
    std::string_view reason = b.hint;
    const std::string opening = "Selected provider '" + std::string(id) + "' is unavailable";
    if (reason.starts_with(opening)) {
      reason.remove_prefix(opening.size());
      while (!reason.empty() && (reason[0] == '.' || reason[0] == ':' || reason[0] == ' '))
        reason.remove_prefix(1);
    }
    if (reason.empty()) return std::nullopt;
    std::string text(reason);
    if (!text.ends_with('.')) text += '.';
    return text;
  }
  return std::nullopt;
}

std::vector<std::string> auto_detect_order() {
  std::vector<const Builtin*> ranked;
  for (const auto& b : builtins())
    if (b.priority) ranked.push_back(&b);
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Builtin* a, const Builtin* b) { return *a->priority < *b->priority; });
  std::vector<std::string> ids;
  for (const Builtin* b : ranked) ids.emplace_back(b->id);
  return ids;
}

}  // namespace vesk::provider::factory
