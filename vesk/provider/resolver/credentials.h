// What the provider builders read besides their own variables: keys exported in the shell's
// start-up files, the outside Codex login, and the models an Ollama server has installed.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::provider::factory {

// The first of `names` set to a non-empty value in the environment; else the first "export"
// line for one of them (name by name) in ~/.zshrc, .zprofile, .bashrc, .bash_profile, .profile
// and .config/ai/env.sh. A credential: never printed or logged.
std::optional<std::string> env_key(const std::vector<std::string>& names);

// `tokens.access_token` of ~/.codex/auth.json; a credential, only tested for presence.
std::optional<std::string> read_codex_token();

namespace ollama {

// The base without trailing "/" followed by "/api/tags".
std::string tags_url(std::string_view base);
// The installed model names in the server's order, or "Ollama not running" /
// "bad Ollama response".
std::expected<std::vector<std::string>, std::string> installed_models_at(std::string_view base);
// At OLLAMA_HOST when set and non-empty, else the local default address.
std::expected<std::vector<std::string>, std::string> installed_models();
std::string default_base();
// The installed model the name designates: itself, else its first tagged variant.
std::expected<std::string, std::string> resolve_model(std::string_view name);
std::expected<std::string, std::string> resolve_default_model();
std::expected<std::string, std::string> resolve_default_model_at(std::string_view base);

}  // namespace ollama
}  // namespace vesk::provider::factory
