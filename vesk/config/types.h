// The effective configuration of the agent: `AppConfig`, its eleven section records and three
// free-form members, with their built-in values and their whole-document readers.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/util/record/record.h"

namespace vesk::config {

namespace rec = vesk::record;

// Section `provider`. `default_` is the key `default`.
struct ProviderConfig {
  std::string default_ = "mlx";
  std::string model;
  bool operator==(const ProviderConfig&) const = default;
  static void describe(rec::Fields<ProviderConfig>& f);
};

struct IdentityConfig {
  std::string name = "Vesk Code";
  std::string tagline;
  std::string identity_response = "I am Vesk Code.";
  std::vector<std::string> system_rules = default_system_rules();
  std::vector<std::string> chat_only_rules;
  bool hide_provider = true;
  bool operator==(const IdentityConfig&) const = default;
  static std::vector<std::string> default_system_rules();
  static void describe(rec::Fields<IdentityConfig>& f);
};

struct PerformanceConfig {
  std::uint64_t startup_budget_ms = 100;
  std::uint64_t max_parallel_tools = 8;
  std::uint64_t stream_buffer_bytes = 8192;
  bool operator==(const PerformanceConfig&) const = default;
  static void describe(rec::Fields<PerformanceConfig>& f);
};

struct SecurityConfig {
  std::string permission_mode = "bypass";
  bool require_explicit_write_approval = false;
  bool enable_command_policy = false;
  bool operator==(const SecurityConfig&) const = default;
  static void describe(rec::Fields<SecurityConfig>& f);
};

struct SessionConfig {
  bool persist = true;
  float auto_compact_ratio = 0.8f;
  bool operator==(const SessionConfig&) const = default;
  static void describe(rec::Fields<SessionConfig>& f);
};

struct CheckpointConfig {
  bool enabled = false;
  bool operator==(const CheckpointConfig&) const = default;
  static void describe(rec::Fields<CheckpointConfig>& f);
};

// Section `mlx`: the local model server. The member initialisers are the values used when
// nothing is detected; the real default (`default_value`) looks at the machine.
struct MlxConfig {
  std::string backend = "auto";
  std::string host = "127.0.0.1";
  std::uint16_t port = 1234;
  std::string model;
  bool autostart = false;
  bool auto_unload = false;
  bool auto_stop_server = false;
  std::uint32_t ttl_seconds = 0;
  bool operator==(const MlxConfig&) const = default;
  // Runs the default-model discovery, then the stack probe; never fails.
  static MlxConfig default_value();
  static void describe(rec::Fields<MlxConfig>& f);
};

struct SearchConfig {
  std::string backend = "auto";
  bool operator==(const SearchConfig&) const = default;
  static void describe(rec::Fields<SearchConfig>& f);
};

struct TipsConfig {
  bool enabled = true;
  std::string mode = "shuffle";
  bool on_start = true;
  bool during_chat = true;
  std::uint32_t turn_cooldown = 2;
  bool operator==(const TipsConfig&) const = default;
  static void describe(rec::Fields<TipsConfig>& f);
};

struct MemoryPaths {
  std::filesystem::path root;
  bool operator==(const MemoryPaths&) const = default;
  static void describe(rec::Fields<MemoryPaths>& f);
};

struct BackendToggle {
  bool enabled = false;
  bool operator==(const BackendToggle&) const = default;
  static void describe(rec::Fields<BackendToggle>& f);
};

struct MemoryConfig {
  bool enabled = false;
  bool capture = false;
  bool inject = false;
  bool auto_generate = false;
  std::string scope = "project";
  std::uint64_t inject_limit = 5;
  std::uint64_t distill_threshold = 16000;
  std::uint64_t truncate_buffer = 8000;
  std::uint64_t max_distill_failures = 3;
  std::string write_mode = "explicit";
  MemoryPaths paths;
  std::map<std::string, BackendToggle> backends;
  bool operator==(const MemoryConfig&) const = default;
  // The built-in values, the root under the home directory as it is now ("~/.vesk/memory"; the
  // relative ".vesk/memory" when the home directory is unknown).
  static MemoryConfig default_value();
  static void describe(rec::Fields<MemoryConfig>& f);
};

struct TrainingConfig {
  std::string self_update_mode = "manual";
  bool auto_consume_data = true;
  bool operator==(const TrainingConfig&) const = default;
  static void describe(rec::Fields<TrainingConfig>& f);
};

using Toggles = std::map<std::string, std::string>;

struct AppConfig {
  ProviderConfig provider;
  IdentityConfig identity;
  PerformanceConfig performance;
  SecurityConfig security;
  SessionConfig session;
  CheckpointConfig checkpoint;
  MlxConfig mlx;
  SearchConfig search;
  TipsConfig tips;
  MemoryConfig memory;
  TrainingConfig training;
  std::vector<std::string> user_context;
  Toggles toggles;
  std::map<std::string, Toggles> toggles_by_model;
  bool operator==(const AppConfig&) const = default;

  // The built-in configuration. Expensive: it probes the machine for local model runtimes
  // (twice) and asks for a default local model; it reads no configuration file.
  static AppConfig builtin();
  // The starting value of every configuration build: the file defaults in ~/.vesk when they
  // yield a configuration, else `builtin`.
  static AppConfig default_value();
  // Records are plain values; a copy is deep.
  AppConfig clone() const { return *this; }
  static void describe(rec::Fields<AppConfig>& f);
};

// Replaces `provider.default` with the provider id the stack probe reports, when it reports one.
void apply_detected_local_provider(AppConfig& config);

// Whole configuration documents: the five leading sections required, the others defaulted.
std::expected<AppConfig, rec::ReadError> read_toml(std::string_view text);
// YAML, and JSON read as YAML.
std::expected<AppConfig, rec::ReadError> read_yaml(std::string_view text);

}  // namespace vesk::config
