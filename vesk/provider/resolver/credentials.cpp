// Shell start-up file keys, the Codex login file and the Ollama model list.
#include "vesk/provider/resolver/credentials.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "vesk/util/env_lock.h"
#include "vesk/util/rt/process.h"

namespace vesk::provider::factory {
namespace {

constexpr std::string_view kBlank = " \t\r\n\v\f";

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kBlank);
  return s.substr(b, e - b + 1);
}

std::optional<std::string> read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The value that an "export NAME=value" line of a start-up file gives, if any.
std::optional<std::string> export_value(std::string_view text, std::string_view name) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.size() < 7 || !line.starts_with("export ")) continue;
    std::string_view rest = line.substr(7);
    const auto eq = rest.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim(rest.substr(0, eq)) != name) continue;
    std::string_view v = trim(rest.substr(eq + 1));
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
    while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
    while (!v.empty() && v.back() == '\\') v.remove_suffix(1);
    v = trim(v);
    if (v.empty() || v.front() == '$') continue;
    return std::string(v);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> env_key(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (auto v = vesk::util::env::get(n); v && !v->empty()) return v;
  }
  const auto home_var = vesk::util::env::get("HOME");
  if (!home_var) return std::nullopt;
  const char* home = home_var->c_str();
  static constexpr const char* kFiles[] = {".zshrc",        ".zprofile", ".bashrc",
                                           ".bash_profile", ".profile",  ".config/ai/env.sh"};
  for (const auto& n : names) {
    for (const char* f : kFiles) {
      auto text = read_text(std::filesystem::path(home) / f);
      if (!text) continue;
      if (auto v = export_value(*text, n)) return v;
    }
  }
  return std::nullopt;
}

std::optional<std::string> read_codex_token() {
  const auto home_var = vesk::util::env::get("HOME");
  if (!home_var) return std::nullopt;
  const char* home = home_var->c_str();
  auto text = read_text(std::filesystem::path(home) / ".codex" / "auth.json");
  if (!text) return std::nullopt;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto tokens = doc.find("tokens");
  if (tokens == doc.end() || !tokens->is_object()) return std::nullopt;
  auto tok = tokens->find("access_token");
  if (tok == tokens->end() || !tok->is_string()) return std::nullopt;
  return tok->get<std::string>();
}

namespace ollama {

std::string tags_url(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/api/tags";
}

std::string default_base() {
  if (auto h = vesk::util::env::get("OLLAMA_HOST"); h && !h->empty()) return *h;
  return "http://127.0.0.1:11434";
}

std::expected<std::vector<std::string>, std::string> installed_models_at(std::string_view base) {
  rt::Command cmd;
  cmd.argv = {"curl", "-sS", "-m", "3", tags_url(base)};
  // curl's own limit ends it first; this one only guards against a curl that hangs.
  cmd.timeout = std::chrono::seconds(5);
  auto out = rt::run(cmd);
  if (!out || !out->status.code || *out->status.code != 0)
    return std::unexpected(std::string("Ollama not running"));
  auto doc = nlohmann::json::parse(out->out, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(std::string("bad Ollama response"));
  std::vector<std::string> names;
  if (!doc.is_object()) return names;
  auto models = doc.find("models");
  if (models == doc.end() || !models->is_array()) return names;
  for (const auto& m : *models) {
    if (!m.is_object()) continue;
    auto n = m.find("name");
    if (n != m.end() && n->is_string()) names.push_back(n->get<std::string>());
  }
  return names;
}

std::expected<std::vector<std::string>, std::string> installed_models() {
  return installed_models_at(default_base());
}

std::expected<std::string, std::string> resolve_model(std::string_view name) {
  auto list = installed_models();
  if (!list) return std::unexpected(list.error());
  for (const auto& m : *list)
    if (m == name) return m;
  const std::string prefix = std::string(name) + ":";
  for (const auto& m : *list)
    if (m.starts_with(prefix)) return m;
  std::string message = "'";
  message += name;
  message += "' not in ollama list";
  return std::unexpected(std::move(message));
}

std::expected<std::string, std::string> resolve_default_model() {
  auto list = installed_models();
  if (!list) return std::unexpected(list.error());
  if (list->empty())
    return std::unexpected(
        std::string("ollama has no models installed (try: ollama pull <model>)"));
  return list->front();
}

std::expected<std::string, std::string> resolve_default_model_at(std::string_view base) {
  auto list = installed_models_at(base);
  if (!list) return std::unexpected(list.error());
  if (list->empty())
    return std::unexpected(std::string("remote ollama has no models (check OLLAMA_HOST)"));
  return list->front();
}

}  // namespace ollama
}  // namespace vesk::provider::factory
