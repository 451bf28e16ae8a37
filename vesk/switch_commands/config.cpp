// The catalogue texts. Each is one YAML mapping; `env_template` is a literal block, so it keeps
// its line feeds and ends with one.
#include "vesk/switch_commands/config.h"

#include <iostream>

#include "vesk/util/record/record.h"

namespace vesk::app::switch_commands {
namespace {

// Filled with `sk-ant`, this template becomes the single line `ANTHROPIC_API_KEY=sk-ant`, without
// `export`. current_provider_id recognises the entry by such a key-only file, so adding a base URL
// or model line here would change how the choice is detected.
constexpr std::string_view k_anthropic = R"yaml(id: anthropic
display_name: "Anthropic Claude"
group: online
env_key: ANTHROPIC_API_KEY
test_url: "https://api.anthropic.com/v1/messages"
test_model: "claude-3-5-haiku-latest"
active_model_label: "claude-sonnet-4-5"
env_template: |
  ANTHROPIC_API_KEY={key}
)yaml";

// The key goes in twice, as token and as API key, so the writer has to replace every `{key}` and
// not just the first. The `#` line sits inside the literal block and is therefore part of the
// written file, not a YAML comment.
constexpr std::string_view k_kimi = R"yaml(id: kimi
display_name: "Kimi (Moonshot)"
group: online
env_key: KIMI_API_KEY
test_url: "https://api.moonshot.ai/anthropic/v1/messages"
test_model: "kimi-k2-0905-preview"
active_model_label: "kimi-k2-0905-preview"
env_template: |
  # Kimi (Moonshot AI Anthropic-compatible endpoint)
  export ANTHROPIC_BASE_URL="https://api.moonshot.ai/anthropic"
  export ANTHROPIC_AUTH_TOKEN="{key}"
  export ANTHROPIC_API_KEY="{key}"
  export ANTHROPIC_MODEL="kimi-k2-0905-preview"
  export ANTHROPIC_SMALL_FAST_MODEL="kimi-k2-0905-preview"
  export API_TIMEOUT_MS=600000
  export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1
)yaml";

// Detection compares the file's ANTHROPIC_MODEL with the label and the test model, so `glm-5.1`
// has to stay the same in all three places. The small fast model takes no part in that and may
// differ.
constexpr std::string_view k_zai = R"yaml(id: zai
display_name: "Z.AI (GLM)"
group: online
env_key: ZAI_API_KEY
test_url: "https://api.z.ai/api/anthropic/v1/messages"
test_model: "glm-5.1"
active_model_label: "glm-5.1"
env_template: |
  # Z.AI (Anthropic-compatible endpoint)
  export ANTHROPIC_BASE_URL="https://api.z.ai/api/anthropic"
  export ANTHROPIC_AUTH_TOKEN="{key}"
  export ANTHROPIC_API_KEY="{key}"
  export ANTHROPIC_MODEL="glm-5.1"
  export ANTHROPIC_SMALL_FAST_MODEL="glm-4.5-air"
  export API_TIMEOUT_MS=600000
  export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1
)yaml";

// Inside a literal block the quotes and the braces of `{key}` are plain text; YAML neither strips
// the quotes nor reads the braces as a mapping.
constexpr std::string_view k_aliyun = R"yaml(id: aliyun
display_name: "Aliyun (Qwen)"
group: online
env_key: ALIYUN_QWEN_API_KEY
test_url: "https://dashscope.aliyuncs.com/apps/anthropic/v1/messages"
test_model: "qwen3-coder-next"
active_model_label: "qwen3-coder-next"
env_template: |
  # Aliyun (DashScope Anthropic-compatible endpoint)
  export ANTHROPIC_BASE_URL="https://dashscope.aliyuncs.com/apps/anthropic"
  export ANTHROPIC_AUTH_TOKEN="{key}"
  export ANTHROPIC_API_KEY="{key}"
  export ANTHROPIC_MODEL="qwen3-coder-next"
  export ANTHROPIC_SMALL_FAST_MODEL="qwen3-coder-next"
  export API_TIMEOUT_MS=600000
  export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1
)yaml";

constexpr std::string_view k_deepseek = R"yaml(id: deepseek
display_name: "DeepSeek"
group: online
env_key: DEEPSEEK_API_KEY
test_url: "https://api.deepseek.com/anthropic/v1/messages"
test_model: "deepseek-chat"
active_model_label: "deepseek-chat"
env_template: |
  # DeepSeek Anthropic-compatible endpoint
  export ANTHROPIC_BASE_URL="https://api.deepseek.com/anthropic"
  export ANTHROPIC_AUTH_TOKEN="{key}"
  export ANTHROPIC_API_KEY="{key}"
  export ANTHROPIC_MODEL="deepseek-chat"
  export ANTHROPIC_SMALL_FAST_MODEL="deepseek-chat"
  export API_TIMEOUT_MS=600000
  export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1
)yaml";

// The base URL already ends in `/v1`, and the probe address extends it with `/chat/completions`
// instead of the `/v1/messages` used by the entries above.
constexpr std::string_view k_openai = R"yaml(id: openai
display_name: "OpenAI"
group: online
env_key: OPENAI_API_KEY
test_url: "https://api.openai.com/v1/chat/completions"
test_model: "gpt-4o"
active_model_label: "gpt-4o"
env_template: |
  # OpenAI
  export ANTHROPIC_BASE_URL="https://api.openai.com/v1"
  export ANTHROPIC_AUTH_TOKEN="{key}"
  export ANTHROPIC_API_KEY="{key}"
  export ANTHROPIC_MODEL="gpt-4o"
  export ANTHROPIC_SMALL_FAST_MODEL="gpt-4o-mini"
  export API_TIMEOUT_MS=600000
  export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1
)yaml";

// The probe address is a model list, not a message endpoint. The written ANTHROPIC_MODEL equals
// active_model_label, and that match is what lets current_provider_id find this entry again.
constexpr std::string_view k_openrouter = R"yaml(id: openrouter
display_name: "OpenRouter"
group: online
env_key: OPENROUTER_API_KEY
test_url: "https://openrouter.ai/api/v1/models"
test_model: ""
active_model_label: "deepseek/deepseek-r1"
env_template: |
  # OpenRouter Anthropic-compatible endpoint
  export ANTHROPIC_BASE_URL="https://openrouter.ai/api/v1"
  export ANTHROPIC_AUTH_TOKEN="{key}"
  export ANTHROPIC_API_KEY="{key}"
  export ANTHROPIC_MODEL="deepseek/deepseek-r1"
  export ANTHROPIC_SMALL_FAST_MODEL="deepseek/deepseek-r1"
  export API_TIMEOUT_MS=600000
  export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1
)yaml";

constexpr std::string_view k_groq = R"yaml(id: groq
display_name: "Groq"
group: online
env_key: GROQ_API_KEY
test_url: "https://api.groq.com/openai/v1/chat/completions"
test_model: "llama-3.3-70b-versatile"
active_model_label: "llama-3.3-70b-versatile"
env_template: |
  # Groq
  export ANTHROPIC_BASE_URL="https://api.groq.com/openai/v1"
  export ANTHROPIC_AUTH_TOKEN="{key}"
  export ANTHROPIC_API_KEY="{key}"
  export ANTHROPIC_MODEL="llama-3.3-70b-versatile"
  export ANTHROPIC_SMALL_FAST_MODEL="llama-3.1-8b-instant"
  export API_TIMEOUT_MS=600000
  export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1
)yaml";

// An unquoted `null` reads as no key variable, so the writer looks nothing up. The label
// `gemma4:cloud` differs from the written model `gemma4`; a file with either one is recognised,
// the first through the label and the second through test_model.
constexpr std::string_view k_ollama_cloud = R"yaml(id: ollama_cloud
display_name: "Ollama Cloud"
group: cloud
env_key: null
test_url: "http://localhost:11434/api/tags"
test_model: "gemma4"
active_model_label: "gemma4:cloud"
env_template: |
  # Gemma 4 Cloud via Ollama
  export ANTHROPIC_BASE_URL="http://localhost:11434"
  export ANTHROPIC_AUTH_TOKEN="ollama"
  export ANTHROPIC_API_KEY=""
  export ANTHROPIC_MODEL="gemma4"
  export ANTHROPIC_SMALL_FAST_MODEL="qwen3:1.7b"
  export API_TIMEOUT_MS=600000
  export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1
)yaml";

// handle_models looks for test_model in the local Ollama list by exact text, so the `:7b` tag is
// part of the match.
constexpr std::string_view k_ollama_offline = R"yaml(id: ollama_offline
display_name: "Ollama Offline"
group: offline
env_key: null
test_url: "http://localhost:11434/api/tags"
test_model: "qwen2.5-coder:7b"
active_model_label: "qwen2.5-coder:7b"
env_template: |
  # Qwen2.5-Coder-7B offline via Ollama
  export ANTHROPIC_BASE_URL="http://localhost:11434"
  export ANTHROPIC_AUTH_TOKEN="ollama"
  export ANTHROPIC_API_KEY=""
  export ANTHROPIC_MODEL="qwen2.5-coder:7b"
  export ANTHROPIC_SMALL_FAST_MODEL="qwen3:1.7b"
  export API_TIMEOUT_MS=600000
  export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1
)yaml";

// The id has an underscore, but the written VESK_PROVIDER value and the result of
// current_provider_id have a hyphen. Group `auto` matches none of the group loops in
// handle_models, which prints its own line for automatic routing.
constexpr std::string_view k_auto_route = R"yaml(id: auto_route
display_name: "Auto-Route"
group: auto
env_key: null
test_url: ""
test_model: ""
active_model_label: "auto"
env_template: |
  # auto-route — managed by Vesk
  export VESK_PROVIDER=auto-route
)yaml";

}  // namespace

// The order here is behaviour: loading keeps it, listings follow it, and auto-route probes in it,
// with `next` passing over the entries up to and including the current one. A new text has to be
// added to this list to be loaded at all.
const std::vector<CatalogueText>& catalogue_texts() {
  // Built once, on the first call. The views point at string literals, so copies of an element
  // stay valid for the whole run.
  static const std::vector<CatalogueText> texts = {
      {"anthropic", k_anthropic},
      {"kimi", k_kimi},
      {"zai", k_zai},
      {"aliyun", k_aliyun},
      {"deepseek", k_deepseek},
      {"openai", k_openai},
      {"openrouter", k_openrouter},
      {"groq", k_groq},
      {"ollama_cloud", k_ollama_cloud},
      {"ollama_offline", k_ollama_offline},
      {"auto_route", k_auto_route},
  };
  return texts;
}

// Each text is read on its own through SwitchConfig::describe, so one bad text costs one entry.
// Given a broken text, a two-document text and the anthropic text, the result holds just anthropic
// and `err` gets two reports.
std::vector<SwitchConfig> load_texts(const std::vector<CatalogueText>& texts, std::ostream& err) {
  std::vector<SwitchConfig> out;
  for (const auto& t : texts) {
    auto entry = record::read_yaml<SwitchConfig>(t.yaml);
    if (!entry) {
      err << style::red << "Bad provider YAML (" << t.name << "):" << style::reset << ' '
          << entry.error().text << '\n';
      continue;
    }
    // The entry belongs to this pass of the loop, so its strings can be moved out instead of
    // copied.
    out.push_back(std::move(*entry));
  }
  return out;
}

// The texts are parsed again on every call and the caller owns the result, so a pointer to an
// entry lasts only as long as that vector.
std::vector<SwitchConfig> SwitchConfig::load_all(std::ostream& err) {
  return load_texts(catalogue_texts(), err);
}

// For callers that have no error stream, such as handle_models; reports of bad texts then go to
// standard error.
std::vector<SwitchConfig> SwitchConfig::load_all() { return load_all(std::cerr); }

}  // namespace vesk::app::switch_commands
