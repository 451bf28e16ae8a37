// Provider resolution at start-up.
#include "vesk/provider/resolver/resolve.h"

#include <stdlib.h>

#include "vesk/provider/auto_route/auto_route.h"
#include "vesk/provider/factory/registry.h"
#include "vesk/provider/resolver/builders.h"
#include "vesk/provider/resolver/credentials.h"
#include "vesk/provider/resolver/env_file.h"
#include "vesk/util/env_lock.h"

namespace vesk::provider::resolver {
namespace {

void note(std::ostream& notes, std::string_view text) {
  notes << "\x1b[33m" << text << "\x1b[0m\n";
  notes.flush();
}

std::string env_text(const char* name) { return vesk::util::env::get(name).value_or(""); }

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

// Live routing: the routing helper is asked afresh.
Result<std::unique_ptr<Provider>> auto_route_live() {
  auto p = auto_route::AutoRouteProvider::new_live(false);
  if (!p) return fail(std::move(p.error()));
  return std::unique_ptr<Provider>(std::move(*p));
}

}  // namespace

namespace env_probe {

bool is_env_api_key_empty() {
  return env_text("ANTHROPIC_API_KEY").empty() && env_text("ANTHROPIC_AUTH_TOKEN").empty();
}

bool is_env_ollama_routed() {
  const std::string u = env_text("ANTHROPIC_BASE_URL");
  return u.find("localhost:11434") != std::string::npos ||
         u.find("127.0.0.1:11434") != std::string::npos;
}

bool is_env_custom_base_url() {
  const std::string u = env_text("ANTHROPIC_BASE_URL");
  return !u.empty() && u.find(factory::kAnthropicHost) == std::string::npos;
}

}  // namespace env_probe

bool is_ollama_provider(std::string_view name) {
  return name == "ollama" || name == "cloud" || name == "offline" || name == "ollama_cloud" ||
         name == "ollama_offline" || name.starts_with("offline-") || name.starts_with("cloud-");
}

std::unique_ptr<Provider> env_fixup(std::ostream& notes) {
  if (env_probe::is_env_ollama_routed()) {
    const std::string model = env_text("ANTHROPIC_MODEL");
    if (model.empty()) return nullptr;
    auto resolved = factory::ollama::resolve_model(model);
    if (!resolved) {
      note(notes, "Ollama model '" + model + "' not found (" + resolved.error() +
                      "). Running auto-route...");
      auto p = auto_route_live();
      if (p && *p) return std::move(*p);
      return nullptr;
    }
    if (*resolved != model) vesk::util::env::set("ANTHROPIC_MODEL", resolved->c_str());
    return nullptr;
  }
  if (env_probe::is_env_custom_base_url() && env_probe::is_env_api_key_empty()) {
    note(notes, "API key not set for custom provider. Clearing env, running auto-detect...");
    vesk::util::env::unset("ANTHROPIC_BASE_URL");
    vesk::util::env::unset("ANTHROPIC_AUTH_TOKEN");
  }
  return nullptr;
}

Result<std::unique_ptr<Provider>> try_configured(std::string_view name, std::string_view model,
                                                 bool auto_route, std::ostream& notes,
                                                 std::string* fallback_reason) {
  auto keep_reason = [&](std::string reason) {
    if (fallback_reason != nullptr) *fallback_reason = std::move(reason);
  };
  const std::string_view id = trim(name);
  if (auto_route || id == "auto-route") {
    auto p = factory::build_auto_route();
    if (p && *p) return p;
    const std::string why =
        "auto-route unavailable: " + (p ? std::string("no provider") : p.error().display());
    note(notes, why);
    note(notes, "Falling back to auto-detect...");
    keep_reason(why);
    return std::unique_ptr<Provider>();
  }
  if (id.empty() || id == "auto") return std::unique_ptr<Provider>();
  if (!model.empty() && is_ollama_provider(id)) {
    auto resolved = factory::ollama::resolve_model(model);
    if (!resolved) {
      note(notes, "Ollama model '" + std::string(model) + "' unavailable (" + resolved.error() +
                      "), running auto-route...");
      auto p = auto_route_live();
      if (p && *p) return p;
    }
  }
  auto built = factory::build_provider(id, std::string(model));
  if (!built) return built;
  if (*built) return built;
  // The builder's own reason (a missing key, a server not running) is said here: otherwise the
  // run goes on with another provider, and its failures never name what the user left out.
  const std::string what = "Provider '" + std::string(id) + "' unavailable";
  if (auto reason = factory::unavailable_reason(id)) {
    note(notes, what + ": " + *reason + " Falling back to auto-detect...");
    keep_reason(what + ": " + *reason);
  } else {
    note(notes, what + ", falling back to auto-detect...");
    keep_reason(what + ".");
  }
  return std::unique_ptr<Provider>();
}

Result<std::unique_ptr<Provider>> auto_detect(std::string_view model) {
  if (env_probe::is_env_custom_base_url() && env_probe::is_env_api_key_empty()) {
    vesk::util::env::unset("ANTHROPIC_BASE_URL");
    vesk::util::env::unset("ANTHROPIC_AUTH_TOKEN");
  }
  const bool has_model = !trim(model).empty();
  for (const auto& id : factory::auto_detect_order()) {
    if (id.empty() || id == "auto") continue;
    if (!has_model && id != "ollama" && id != "codex" && id != "mlx") continue;
    auto built = factory::build_provider(id, std::string(model));
    if (built && *built) return built;
  }
  return fail(
      Error::config("No API key found. Set one of:\n"
                    "  ANTHROPIC_API_KEY, OPENROUTER_API_KEY, OPENAI_API_KEY, GROQ_API_KEY\n"
                    "  Or use: vesk -p ollama (for local models)\n"
                    "  Or use: vesk -p codex (reads from ~/.codex/auth.json)"));
}

Error with_last_line(const Error& e, std::string_view line) {
  const std::string m = e.message() + "\n" + std::string(line);
  switch (e.kind()) {
    case Error::Kind::Cli:
      return Error::cli(m);
    case Error::Kind::Config:
      return Error::config(m);
    case Error::Kind::Provider:
      return Error::provider(m);
    case Error::Kind::Tool:
      return Error::tool(e.tool_name(), m);
    case Error::Kind::Permission:
      return Error::permission(m);
    case Error::Kind::JsonFile:
      return Error::json_file(e.path(), m);
    case Error::Kind::Json:
      return Error::json(m);
    case Error::Kind::Http:
      return Error::http(m);
    case Error::Kind::Io:
      break;
  }
  return Error::io_message(m);
}

Result<std::unique_ptr<Provider>> resolve_provider(std::string_view name, std::string_view model,
                                                   bool auto_route, std::ostream& notes,
                                                   std::string* fallback_reason) {
  if (fallback_reason != nullptr) fallback_reason->clear();
  factory::install_builtin_providers();
  (void)env_file::source_env_defaults(env_file::env_file_path());
  if (auto p = env_fixup(notes)) return p;
  std::string reason;
  auto configured = try_configured(name, model, auto_route, notes, &reason);
  if (!configured || *configured) return configured;
  if (fallback_reason != nullptr) *fallback_reason = reason;
  auto detected = auto_detect(model);
  if (!detected && !reason.empty()) return fail(with_last_line(detected.error(), reason));
  return detected;
}

}  // namespace vesk::provider::resolver
