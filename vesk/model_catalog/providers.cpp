// The built-in provider table of the catalogue.
#include "vesk/model_catalog/providers.h"

#include "vesk/model_catalog/catalog.h"

namespace vesk::model_catalog {

const std::vector<CatalogProvider>& providers() {
  static const std::vector<CatalogProvider> table = {
      {"Auto-Route", "auto-route", {}, "", ""},
      {"Anthropic",
       "anthropic",
       {"ANTHROPIC_API_KEY"},
       "ANTHROPIC_BASE_URL",
       "https://api.anthropic.com/v1"},
      {"OpenAI", "openai", {"OPENAI_API_KEY"}, "OPENAI_BASE_URL", "https://api.openai.com/v1"},
      {"Groq", "groq", {"GROQ_API_KEY"}, "GROQ_BASE_URL", "https://api.groq.com/openai/v1"},
      {"Mistral", "mistral", {"MISTRAL_API_KEY"}, "MISTRAL_BASE_URL", "https://api.mistral.ai/v1"},
      {"DeepSeek",
       "deepseek",
       {"DEEPSEEK_API_KEY"},
       "DEEPSEEK_BASE_URL",
       "https://api.deepseek.com/v1"},
      {"OpenRouter",
       "openrouter",
       {"OPENROUTER_API_KEY"},
       "OPENROUTER_BASE_URL",
       "https://openrouter.ai/api/v1"},
      {"Together",
       "together",
       {"TOGETHER_API_KEY"},
       "TOGETHER_BASE_URL",
       "https://api.together.xyz/v1"},
      {"Cerebras",
       "cerebras",
       {"CEREBRAS_API_KEY"},
       "CEREBRAS_BASE_URL",
       "https://api.cerebras.ai/v1"},
      {"Kimi",
       "kimi",
       {"MOONSHOT_API_KEY", "KIMI_API_KEY"},
       "KIMI_BASE_URL",
       "https://api.moonshot.ai/v1"},
      {"Z.ai", "zai", {"ZAI_API_KEY"}, "ZAI_BASE_URL", "https://api.z.ai/api/paas/v4"},
      {"Nvidia",
       "nvidia",
       {"NVIDIA_API_KEY"},
       "NVIDIA_BASE_URL",
       "https://integrate.api.nvidia.com/v1"},
      {"Ollama", "ollama", {}, "", ""},
      {"LM Studio", "lmstudio", {}, "", ""},
      {"mlx-tarvo", "mlx", {}, "", ""},
  };
  return table;
}

const CatalogProvider* provider_info(std::string_view name) {
  for (const CatalogProvider& p : providers()) {
    if (p.name == name) return &p;
  }
  // The provider picker hands on provider ids rather than catalogue names.
  for (const CatalogProvider& p : providers()) {
    if (p.id == name) return &p;
  }
  return nullptr;
}

bool is_keyed(std::string_view name) {
  const CatalogProvider* p = provider_info(name);
  return p && !p->key_vars.empty();
}

}  // namespace vesk::model_catalog
