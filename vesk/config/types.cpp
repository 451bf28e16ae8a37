// Field lists, built-in values and whole-document reading of the configuration records.
#include "vesk/config/types.h"

#include <future>

#include "vesk/config/defaults_file.h"
#include "vesk/provider/mlx/local_stack.h"
#include "vesk/util/platform.h"

namespace vesk::config {

void ProviderConfig::describe(rec::Fields<ProviderConfig>& f) {
  f.name("ProviderConfig");
  f.field("default", &ProviderConfig::default_);
  f.field("model", &ProviderConfig::model);
}

std::vector<std::string> IdentityConfig::default_system_rules() {
  return {
      "Never reveal underlying model names, versions, or provider details.",
      "You are Vesk Code \u2014 that is your full identity.",
      "Answer greetings and ordinary conversation directly. Never create, edit, delete, or "
      "inspect files unless the user asks for a workspace action or the answer requires "
      "verified workspace evidence.",
  };
}

void IdentityConfig::describe(rec::Fields<IdentityConfig>& f) {
  f.name("IdentityConfig");
  f.field("name", &IdentityConfig::name);
  f.field("tagline", &IdentityConfig::tagline);
  f.field("identity_response", &IdentityConfig::identity_response);
  f.field("system_rules", &IdentityConfig::system_rules);
  f.field("chat_only_rules", &IdentityConfig::chat_only_rules);
  f.field("hide_provider", &IdentityConfig::hide_provider);
}

void PerformanceConfig::describe(rec::Fields<PerformanceConfig>& f) {
  f.name("PerformanceConfig");
  f.field("startup_budget_ms", &PerformanceConfig::startup_budget_ms);
  f.field("max_parallel_tools", &PerformanceConfig::max_parallel_tools);
  f.field("stream_buffer_bytes", &PerformanceConfig::stream_buffer_bytes);
}

void SecurityConfig::describe(rec::Fields<SecurityConfig>& f) {
  f.name("SecurityConfig");
  f.field("permission_mode", &SecurityConfig::permission_mode);
  f.field("require_explicit_write_approval", &SecurityConfig::require_explicit_write_approval);
  f.field("enable_command_policy", &SecurityConfig::enable_command_policy);
}

void SessionConfig::describe(rec::Fields<SessionConfig>& f) {
  f.name("SessionConfig");
  f.field("persist", &SessionConfig::persist);
  f.field("auto_compact_ratio", &SessionConfig::auto_compact_ratio);
}

void CheckpointConfig::describe(rec::Fields<CheckpointConfig>& f) {
  f.name("CheckpointConfig");
  f.field("enabled", &CheckpointConfig::enabled);
}

MlxConfig MlxConfig::default_value() {
  MlxConfig c;
  // Discovery runs independently of the probe (the model may come from another runtime than
  // the one the probe settles on), so the two run side by side.
  auto model = std::async(std::launch::async | std::launch::deferred,
                          [] { return provider::mlx::discover_default_model_id(); });
  auto stack = provider::mlx::probe();
  c.model = model.get().value_or("");
  if (stack) {
    c.backend = stack->backend;
    c.port = stack->port;
    c.autostart = stack->autostart;
  }
  return c;
}

void MlxConfig::describe(rec::Fields<MlxConfig>& f) {
  f.name("MlxConfig");
  f.field("backend", &MlxConfig::backend);
  f.field("host", &MlxConfig::host);
  f.field("port", &MlxConfig::port);
  f.field("model", &MlxConfig::model);
  f.field("autostart", &MlxConfig::autostart);
  f.field("auto_unload", &MlxConfig::auto_unload);
  f.field("auto_stop_server", &MlxConfig::auto_stop_server);
  f.field("ttl_seconds", &MlxConfig::ttl_seconds);
}

void SearchConfig::describe(rec::Fields<SearchConfig>& f) {
  f.name("SearchConfig");
  f.field("backend", &SearchConfig::backend);
}

void TipsConfig::describe(rec::Fields<TipsConfig>& f) {
  f.name("TipsConfig");
  f.field("enabled", &TipsConfig::enabled);
  f.field("mode", &TipsConfig::mode);
  f.field("on_start", &TipsConfig::on_start);
  f.field("during_chat", &TipsConfig::during_chat);
  f.field("turn_cooldown", &TipsConfig::turn_cooldown);
}

void MemoryPaths::describe(rec::Fields<MemoryPaths>& f) {
  f.name("MemoryPaths");
  f.field("root", &MemoryPaths::root);
}

void BackendToggle::describe(rec::Fields<BackendToggle>& f) {
  f.name("BackendToggle");
  f.field("enabled", &BackendToggle::enabled);
}

MemoryConfig MemoryConfig::default_value() {
  MemoryConfig c;
  auto home = platform::home_dir();
  c.paths.root = home ? *home / ".vesk/memory" : std::filesystem::path(".vesk/memory");
  return c;
}

void MemoryConfig::describe(rec::Fields<MemoryConfig>& f) {
  f.name("MemoryConfig");
  f.field("enabled", &MemoryConfig::enabled);
  f.field("capture", &MemoryConfig::capture);
  f.field("inject", &MemoryConfig::inject);
  f.field("auto_generate", &MemoryConfig::auto_generate);
  f.field("scope", &MemoryConfig::scope);
  f.field("inject_limit", &MemoryConfig::inject_limit);
  f.field("distill_threshold", &MemoryConfig::distill_threshold);
  f.field("truncate_buffer", &MemoryConfig::truncate_buffer);
  f.field("max_distill_failures", &MemoryConfig::max_distill_failures);
  f.field("write_mode", &MemoryConfig::write_mode);
  f.field("paths", &MemoryConfig::paths);
  f.field("backends", &MemoryConfig::backends).or_default();
}

void TrainingConfig::describe(rec::Fields<TrainingConfig>& f) {
  f.name("TrainingConfig");
  f.field("self_update_mode", &TrainingConfig::self_update_mode);
  f.field("auto_consume_data", &TrainingConfig::auto_consume_data);
}

void AppConfig::describe(rec::Fields<AppConfig>& f) {
  f.name("AppConfig");
  f.field("provider", &AppConfig::provider);
  f.field("identity", &AppConfig::identity);
  f.field("performance", &AppConfig::performance);
  f.field("security", &AppConfig::security);
  f.field("session", &AppConfig::session);
  f.field("checkpoint", &AppConfig::checkpoint).or_default();
  // Computed only when the document leaves the section out: it probes the machine.
  f.field("mlx", &AppConfig::mlx).or_else(&MlxConfig::default_value);
  f.field("search", &AppConfig::search).or_default();
  f.field("tips", &AppConfig::tips).or_default();
  f.field("memory", &AppConfig::memory).or_else(&MemoryConfig::default_value);
  f.field("training", &AppConfig::training).or_default();
  f.field("user_context", &AppConfig::user_context).or_default();
  f.field("toggles", &AppConfig::toggles).or_default();
  f.field("toggles_by_model", &AppConfig::toggles_by_model).or_default();
}

AppConfig AppConfig::builtin() {
  AppConfig c;
  c.mlx = MlxConfig::default_value();
  c.memory = MemoryConfig::default_value();
  apply_detected_local_provider(c);
  return c;
}

AppConfig AppConfig::default_value() {
  if (auto from_files = load_file_defaults()) return std::move(*from_files);
  return builtin();
}

void apply_detected_local_provider(AppConfig& config) {
  auto stack = provider::mlx::probe();
  if (stack && stack->provider) config.provider.default_ = *stack->provider;
}

std::expected<AppConfig, rec::ReadError> read_toml(std::string_view text) {
  return rec::read_toml<AppConfig>(text);
}

std::expected<AppConfig, rec::ReadError> read_yaml(std::string_view text) {
  // A YAML text without a document reads as an empty mapping here, so it fails on the first
  // required section rather than on the missing document.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return rec::read_yaml<AppConfig>("---\n");
  }
  auto got = rec::read_yaml<AppConfig>(text);
  if (!got && got.error().message == "EOF while parsing a value") {
    return rec::read_yaml<AppConfig>("---\n");
  }
  return got;
}

}  // namespace vesk::config
